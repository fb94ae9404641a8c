// The DVR recorder: one output recorded by stream copy into MP4 segments
// under "DVR/<uid>/<name>/".
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::dvr {

using platform::Json;
using platform::Logger;
using platform::Record;
using sharedState::Channels;

void ffmpegRunDVR(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                  Logger& logger);
void createDir(Logger& logger, const Json& uid, const Json& nameResolution);

}  // namespace pelk::vum::dak::dvr
