// The monitor threads: output bitrate and DVR watchdog, zombie report, DVR
// disk use with upload and clean-up.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::monitoring {

using platform::Logger;
using sharedState::Channels;

void monitoringBitrate(Logger& logger, Channels& channels);
void monitoringZombies(Logger& logger);
void monitoringDisk(Logger& logger);

// Waits for ever (a monitor whose work is not built yet).
[[noreturn]] void idle();

}  // namespace pelk::vum::dak::monitoring
