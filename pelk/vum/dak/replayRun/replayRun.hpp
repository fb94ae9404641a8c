// The file-loop flow: every output of a "looping" channel replays the
// channel's input file endlessly by stream copy, published as FLV to the
// local media server.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::replayRun {

using platform::Json;
using platform::Logger;
using platform::ProbeResult;
using platform::Record;
using sharedState::Channels;

// One child per output, publishing at rtmp://127.0.0.1:1915/<uid>/<name>;
// inputStream is not used.
void ffmpegRunLoop(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels);

}  // namespace pelk::vum::dak::replayRun
