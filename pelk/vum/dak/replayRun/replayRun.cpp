#include "pelk/vum/dak/replayRun/replayRun.hpp"

namespace pelk::vum::dak::replayRun {

void ffmpegRunLoop(const Record&, const ProbeResult&, Logger&, Channels&) { throw platform::NotBuilt("ffmpegRunLoop"); }

}  // namespace pelk::vum::dak::replayRun
