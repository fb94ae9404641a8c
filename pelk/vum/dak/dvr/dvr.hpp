// The DVR recorder: one output recorded by stream copy into MP4 segments
// under "DVR/<uid>/<name>/".
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::dvr {

using platform::Json;
using platform::Logger;
using platform::Record;
using sharedState::Channels;

// Starts the recorder of one output reading outFilename and registers it in
// `pipes` and in the channel's `dvrPids` (and `pidList` for packetizers "lor…"
// and "sib…"); returns without waiting for it. An output that has a live
// recorder already gets no second one: that one stays, in the channel's lists
// as well. A record without a text `packetizer` fails the call once the
// recorder is in `dvrPids`.
void ffmpegRunDVR(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                  Logger& logger);
// Makes "DVR/<uid>/<nameResolution>" when it is missing; logs its failures.
void createDir(Logger& logger, const Json& uid, const Json& nameResolution);

// Segments are named by their local start time, so name order is time order.
inline constexpr std::string_view segmentName = "%Y%m%d-%H%M%S.mp4";

// Whether a registered child is a recorder: its argument list is the one
// ffmpegRunDVR starts, ending in the segment path under "DVR/". A recorder
// must be stopped gently, or the segment it is writing loses its index.
inline bool isRecorder(const platform::ChildProcess& child) {
    const auto& args = child.args();
    if (args.size() != 18 || args[0] != "ffmpeg" || args[7] != "-f" || args[8] != "segment") return false;
    std::string_view last = args.back();
    return last.starts_with("DVR/") && last.size() > segmentName.size() + 1 && last.ends_with(segmentName) &&
           last[last.size() - segmentName.size() - 1] == '/';
}

// What a recorder records, read from its argument list: the address it reads
// and the output name of its folder. None for a child that is no recorder.
struct RecordedOutput {
    std::string source;
    std::string name;
};
inline std::optional<RecordedOutput> recordedOutput(const platform::ChildProcess& child) {
    if (!isRecorder(child)) return std::nullopt;
    const auto& args = child.args();
    std::string_view path = args.back();
    path.remove_prefix(4);                       // "DVR/"
    path.remove_suffix(segmentName.size() + 1);  // "/" and the segment name
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return RecordedOutput{args[2], std::string(path.substr(slash + 1))};
}

// The handle of the recorder that ffmpegRunDVR started for the channel uid
// with this process id (the latest, should the id have been given out twice),
// or null when none is known. The watchdog tests a recorder's life through it:
// the handle outlives its place in `pipes`.
sharedState::Pipe recorderOf(const std::string& uid, long long pid);
// The recorder of the channel uid's output nameResolution that still runs,
// or null: an output has at most one. Throws for names that are no
// identifiers.
sharedState::Pipe liveRecorderOf(const Json& uid, const Json& nameResolution);
// Forgets a recorder once its id has left the channel's `dvrPids`.
void forgetRecorder(const sharedState::Pipe& recorder);

}  // namespace pelk::vum::dak::dvr
