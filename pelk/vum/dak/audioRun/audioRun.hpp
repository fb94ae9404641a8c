// The audioRun module of the service.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::audioRun {

using platform::Json;
using platform::Logger;
using platform::ProbeResult;
using platform::Record;
using sharedState::Channels;

void ffmpegRunAudioOnly(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels);

}  // namespace pelk::vum::dak::audioRun
