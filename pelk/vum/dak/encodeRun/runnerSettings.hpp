// The settings steps that the runners for outputs with audio and video share:
// the input URL and its scheme, the output's name, the encoder values of the
// option mapping in three guarded groups, the deinterlace mode and the
// interlace flag, the input's interface address and, for a udp input, its
// multicast group.
//
// Each step is one operation over RunnerSettings, so that every runner runs
// them in its own order. A value no step has set is unset (no value), which is
// distinct from null and from the empty text; a guarded group that fails
// leaves its values as they were, so a runner that reuses one RunnerSettings
// for several outputs carries the earlier output's values over.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pelk/vum/dak/childStart/childStart.hpp"
#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::encodeRun {

using platform::Json;
using platform::Logger;
using platform::Record;

struct RunnerSettings {
    std::optional<Json> path;            // `uri` of the first input
    std::optional<Json> typePath;        // its scheme: the text before its first ":"
    std::optional<Json> nameResolution;  // `name` of the output
    std::optional<Json> isInterlaced;    // 0, or 1 when the output has a deinterlace mode
    std::optional<Json> audioCodec, audioProfile;
    std::optional<Json> videoCodec, videoProfile, videoLevel;
    std::optional<Json> encoder;  // the video encoder's name
    std::optional<Json> videoPreset;
    std::optional<Json> audioQuality, videoQuality;
    std::optional<Json> deinterlaceMode;  // `decode`.`vmode` as stored, or null
    std::optional<Json> addr;             // interface address of the input
    std::optional<Json> ipMulticast;      // group of a udp input
};

// A value that a step must have set before it is used; throws an Error that
// names it when its step failed (the failure was logged by the step).
const Json& need(const std::optional<Json>& value, const char* name);

// Step 1: path = `in`[0].`uri`. Throws when it cannot be read.
void readInputUrl(const Record& config, RunnerSettings& s);
// Step 2: nameResolution = `pipes`[i].`name`. Throws when it cannot be read.
void readOutputName(const Record& config, std::size_t i, RunnerSettings& s);
// Step 3: typePath, the scheme of path (all of it when it holds no ":").
// Throws when path is no text.
void readScheme(RunnerSettings& s);
// Step 4: isInterlaced = 0.
void startInterlaceFlag(RunnerSettings& s);
// Step 5, guarded as a whole ("ERRO: Set Audio e Video Codecs"): the audio
// codec pair, then the video codec triple, each assigned when its call
// returns; with setEncoder (the CPU runner) also encoder = videoCodec.
void codecGroup(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s,
                bool setEncoder);
// Step 6, guarded ("ERRO: Set Video Preset"): videoPreset.
void presetGroup(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s);
// Step 7, guarded as a whole ("ERRO: Set Audio e Video Qualitys"): audioQuality,
// then videoQuality.
void qualityGroup(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s);
// Step 8: the output's `decode`.`vmode` as stored, null when it cannot be
// read; silent.
Json deinterlaceModeOf(const Record& config, std::size_t i);
void readDeinterlaceMode(const Record& config, std::size_t i, RunnerSettings& s);
// Step 9: isInterlaced = 1 when deinterlaceMode is not null: any value
// present counts, the empty text and false included.
void interlaceFlag(RunnerSettings& s);
// Step 10: addr = `miface` of the first input, or `localAddr` when it has
// none or holds null.
void interfaceAddress(const Record& config, RunnerSettings& s);
// Step 11, udp inputs only: ipMulticast, the text of path after "://" up to
// the next ":". Throws when path holds no "://".
void multicastGroup(RunnerSettings& s);

// Steps 1 to 10 in the CPU runner's order.
void cpuRunnerSettings(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s);
// The same steps in the GPU runner's order: input URL, scheme, interlace
// flag, output name, deinterlace mode and flag, interface address, then the
// three groups. The encoder is not set: the runner takes it from videoCodec.
void gpuRunnerSettings(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s);

// What the runners share once the settings are gathered.

// A value of `sharedState`, read now.
Json sharedValue(Json sharedState::State::*value);

// Entry p of a per-output list of the multiple-output runner (one entry per
// output, in output order); throws an Error that names what and p when the
// list ends before it: an output whose settings step failed added nothing,
// and the entries after it moved one place forward.
const Json& perOutputValue(const Json& list, std::size_t p, const char* what);

// The integer of a rate setting: a boolean counts as 1 or 0, a number loses
// its fraction, a text must spell a whole number; 0 when there is none.
template <class Read>
Json rateOf(Read&& read) {
    return platform::orFallback(Json(0), [&] {
        Json value = read();
        if (value.is_boolean()) return Json(value.get<bool>() ? 1 : 0);
        return Json(platform::integerOf(value));
    });
}

// What selects the stream of one kind ("v" or "a") of a udp or srt input: its
// stream id, else the first stream of that kind in the output's program, else
// the input's first stream of that kind.
struct StreamSelection {
    std::string id;
    std::optional<std::string> program;
    const char* kind;

    bool byId() const { return !id.empty(); }
    // As the input label of a filter graph; the filter's pad picks the kind
    // within a program.
    std::string label() const;
    // As the value of "map".
    std::string map() const;
};
// The video and the audio selection of an output by its stream ids and, for
// an id that is empty, the program of its stream map. A udp program id that
// is no number selects nothing, so the output is refused (throws).
struct StreamSelections {
    StreamSelection video, audio;
};
StreamSelections streamSelections(const std::string& typePath, const Json& vID, const Json& aID, const Json& mapFFmpeg);

// The "filter_complex" and "map" options of the filter-graph form (udp and
// srt inputs): the audio through "acopy" and the video through the
// deinterlacer (none when empty) and the scaler to w by h, the map naming the
// video's end. A copied audio stream cannot pass through a filter graph: it is
// mapped from the input, and the graph's video output, left without a label,
// goes to the output by itself.
void addGraphOptions(Json& options, const StreamSelections& streams, const std::string& deinterlacer,
                     const std::string& scaler, const Json& w, const Json& h, bool audioCopied);

// The video of node through the deinterlacer (none when empty, mode 1) and
// the scaler to w by h: the source of the filter-chain form.
platform::Stream scaledVideo(platform::InputNode node, const std::string& deinterlacer, const std::string& scaler,
                             const Json& w, const Json& h);

// How the video quality reaches the encoder: x264's constant rate factor
// "crf", or NVENC's rate-control mode "rc".
enum class QualityOption { crf, rc };

// The output options from "vcodec" to "f" of a single-output runner, in their
// order, then the audio rules; encoder is the value of "vcodec" and gop that
// of "g". Each setting must be set (need()), in the order of the options.
void addEncoderOptions(Json& options, const RunnerSettings& s, const Json& encoder, const Json& gop,
                       const Json& vBitrate, const Json& aBitrate, const Json& f, QualityOption quality);

// Logs the node's argument list, starts that same node with standard input
// piped (and standard output with pipeStdout) through the guarded start, and
// registers the child with its one output when it started.
void startAndRegister(const platform::OutputNode& node, bool pipeStdout, const RunnerSettings& s, const Record& config,
                      std::size_t i, const Json& outFilename, Logger& logger, sharedState::Channels& channels);

}  // namespace pelk::vum::dak::encodeRun
