// The pass-through flow: every output of a "packetizing" channel is a stream
// copy of the channel's input, published as FLV to the local media server.
#pragma once

#include <cstddef>

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::relayRun {

using platform::Json;
using platform::Logger;
using platform::ProbeResult;
using platform::Record;
using sharedState::Channels;

// Visits the outputs in index order: program and stream ids from `vprogram`
// and `aprogram`, the stream map, the output address
// rtmp://127.0.0.1:1915/<uid>/<name>, then one child per output.
void ffmpegRunPass(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels);

// One output's child: builds its command by the input's scheme (udp, srt,
// rtsp, any other), logs it, starts it, puts it into `pipes` and registers it
// with the channel. vID and aID are stream ids ("0x100") or empty texts; a
// stream without an id is taken from the program pID, or, without a program,
// as the input's first stream of its kind. mapFFmpeg selects the audio of an
// rtsp input (null: its first audio stream).
void ffmpegRun_CPU_Pass(const ProbeResult& input, const Record& config, std::size_t i, const Json& outFilename,
                        const Json& mapFFmpeg, const Json& f, const Json& vID, const Json& aID, const Json& pID,
                        Logger& logger, Channels& channels);

}  // namespace pelk::vum::dak::relayRun
