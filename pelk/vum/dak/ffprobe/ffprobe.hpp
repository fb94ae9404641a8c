// Input probing: the probe reports of a channel's input, its input node,
// its programs and streams, and the mode, resolution and interlace checks.
#pragma once

#include <chrono>
#include <string>

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::ffprobe {

using platform::Json;
using platform::Logger;
using platform::ProbeResult;
using platform::Record;
using sharedState::Channels;

// The longest one prober run may take, so that an input that never answers
// cannot hold the control module's thread for ever.
inline constexpr std::chrono::seconds proberBound{30};
// The longest the interlace analysis runs before FFmpeg is asked to end.
inline constexpr std::chrono::seconds interlaceBound{30};

// Probes the channel's input into "probes/" + fileName (JSON) and the text
// report beside it, fills the entry's program and stream lists and gives the
// input node (or the empty text, or no value). Throws, before anything is
// written or started, when the uid or fileName cannot be part of a file name.
// Each prober run is bounded by proberLimit (tests lengthen it).
ProbeResult generateProbe(const Record& configFile, const Json& fileName, const Json& localAddr, Logger& logger,
                          Channels& channels, std::chrono::seconds proberLimit = proberBound);

// The programs of a text report: [program number, service name] pairs, also
// stored in slot listPrograms of the entry of configUid.
Json discoverProgramsIDs(const std::string& configUid, const std::string& fileName, Logger& logger, Channels& channels);
// The streams of a text report: [stream id, stream type, codec name] triples,
// also stored in slot listStreams of the entry of configUid.
Json discoverStreamsIDs(const std::string& configUid, const std::string& fileName, Logger& logger, Channels& channels);

// "regular" or "nonRegular".
Json checkResolution(const Json& channelUid, Logger& logger);
// The suggested run type. Its prober run is bounded by proberLimit (tests
// lengthen it).
Json checkMode(const Record& stream, Logger& logger, Channels& channels, std::chrono::seconds proberLimit = proberBound);
// 1 for an interlaced input, else 0. The analysis is bounded by limit (tests
// lengthen it).
Json checkInterlace(const Record& configFile, Logger& logger, std::chrono::seconds limit = interlaceBound);

}  // namespace pelk::vum::dak::ffprobe
