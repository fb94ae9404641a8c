// The DVR recorder: one output recorded by stream copy into MP4 segments
// under "DVR/<uid>/<name>/".
#pragma once

#include <string_view>

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::dvr {

using platform::Json;
using platform::Logger;
using platform::Record;
using sharedState::Channels;

// Starts the recorder of one output reading outFilename and registers it in
// `pipes` and in the channel's `dvrPids` (and `pidList` for packetizers "lor…"
// and "sib…"); returns without waiting for it.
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

}  // namespace pelk::vum::dak::dvr
