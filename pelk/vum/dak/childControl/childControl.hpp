// Listing and stopping of the registered FFmpeg children.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::childControl {

using platform::Json;
using platform::Logger;

void listPipesPIDS(Logger& logger);
void ffmpegStopPid(const Json& pipePid, Logger& logger);
void ffmpegStopAll(Logger& logger);

}  // namespace pelk::vum::dak::childControl
