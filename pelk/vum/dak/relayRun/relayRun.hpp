// The relayRun module of the service.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::relayRun {

using platform::Json;
using platform::Logger;
using platform::ProbeResult;
using platform::Record;
using sharedState::Channels;

void ffmpegRunPass(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels);

}  // namespace pelk::vum::dak::relayRun
