// The working values that every flow derives for one output before it calls
// a runner: stream ids from "<program>.<pid>" settings, the GPU index of an
// encoder word, the publishing address and container, the engine words and
// the engine, the input's interface address and multicast group. One copy,
// so the transcoding dispatch, the single-purpose flows and the runners agree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::childStart {

using platform::Json;
using platform::Logger;
using platform::Record;

// The channel's `pipes`, its outputs; throws when it is no list.
Json outputsOf(const Record& config);

// The local media server's publishing address of an output.
std::string rtmpAddress(const std::string& uid, const std::string& name);

// A stream id: the pid in lower-case hexadecimal with the prefix 0x.
std::string hexId(long long pid);

// The piece of text after its first "." up to the next "." or the end; no
// value when text holds no ".".
std::optional<std::string> secondPart(const std::string& text);

// The stream id of a "<program>.<pid>" text: its second piece read as a
// decimal integer and written by hexId; no value when that fails.
std::optional<std::string> streamIdOf(const std::string& text);

// Program and video stream id of an output from its `vprogram`:
//  - "<program>.<pid>" (text form, a number in its shortest decimal
//    rendering): programID the program text, videoID hexId(pid);
//  - present in another form: programID the stored value itself, videoID "";
//  - missing: programID "", videoID unchanged (the previous output's).
// Returns whether `vprogram` was present. The output may be any value: one
// that is not a record has no `vprogram`.
bool programAndVideoIds(const Json& output, Json& programID, Json& videoID);

// The audio stream id of an output from the second piece of its `aprogram`;
// the empty text when it has none.
Json audioIdOf(const Json& output);

// The GPU index of `encode`.`vencoder`: its second piece at "." as text
// ("nvenc.1" gives "1"), or the integer 0 when there is none.
Json gpuIndexOf(const Json& output);

// Container and publishing address of an output by the channel's output
// kind: "udp" gives "mpegts" to the fixed group, any other kind "flv" to the
// local media server.
struct Publishing {
    Json f;
    Json outFilename;
};
inline constexpr const char* udpOutput = "udp://224.2.2.10:9000";
Publishing publishingOf(const Json& outputType, const Json& uid, const Json& nameResolution);

// `out`[0].`type` of a channel, or "rtmp" when it cannot be read.
Json outputTypeOf(const Json& config);

// The engine words of an output, read in this order; the first read that
// fails ends the step and it and the later words keep what an earlier output
// gave them (unset on the first output).
struct EngineWords {
    std::optional<Json> vdecoder, vscaler, vencoder;
};
void readEngineWords(const Json& output, EngineWords& words);

// The engine of an output: "GPU" when `vdecoder`, else `vencoder`, is
// "nvenc"; else "CPU" when either is "x264"; else the value of
// `typeTranscoder` as it stands now (any value). Whole words only: "nvenc.1"
// names no engine. Throws when a word the rule needs is unset.
Json engineOf(const EngineWords& words);

// The interface address of a channel's input: `miface` of its first input
// entry, or `localAddr` when that entry has none or holds null.
Json interfaceAddressOf(const Json& firstInput);

// The multicast group of a udp URL: the text after its first "://" up to the
// next ":" (or the end). Throws when the URL holds no "://".
std::string multicastGroupOf(const std::string& path);

// The program that selects the streams of an output that names no stream id.
// For a udp input the stream map is the output's program id, which FFmpeg
// reads only as a number: anything else would select nothing, so the output
// is refused (Refused) before its child starts. A udp input without a
// program (a null map), and every other input, has none.
std::optional<std::string> selectingProgramOf(const std::string& typePath, const Json& mapFFmpeg);

// The stream-map step of a flow: mapFFmpeg = setMap(config, programID),
// null where it gives no value. On a failure "ERRO: Set Map" is logged and
// mapFFmpeg keeps what an earlier output gave it (unset on the first).
void mapStep(const Record& config, const Json& programID, Logger& logger, std::optional<Json>& mapFFmpeg);

// The picture-size step of a flow: (w, h) = setScale(config, i). On a failure
// "ERRO: Set Scale" is logged and both keep what an earlier output gave them.
void scaleStep(const Record& config, std::size_t i, Logger& logger, std::optional<Json>& w, std::optional<Json>& h);

}  // namespace pelk::vum::dak::childStart
