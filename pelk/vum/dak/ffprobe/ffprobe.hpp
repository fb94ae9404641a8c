// Input probing: the probe reports of a channel's input, its input node,
// its programs and streams, and the mode, resolution and interlace checks.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::ffprobe {

using platform::Json;
using platform::Logger;
using platform::ProbeResult;
using platform::Record;
using sharedState::Channels;

ProbeResult generateProbe(const Record& configFile, const Json& fileName, const Json& localAddr, Logger& logger,
                          Channels& channels);
// "regular" or "nonRegular".
Json checkResolution(const Json& channelUid, Logger& logger);
// The suggested run type.
Json checkMode(const Record& stream, Logger& logger, Channels& channels);
// 1 for an interlaced input, else 0.
Json checkInterlace(const Record& configFile, Logger& logger);

}  // namespace pelk::vum::dak::ffprobe
