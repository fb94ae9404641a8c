#include "pelk/vum/dak/relayRun/relayRun.hpp"

namespace pelk::vum::dak::relayRun {

void ffmpegRunPass(const Record&, const ProbeResult&, Logger&, Channels&) { throw platform::NotBuilt("ffmpegRunPass"); }

}  // namespace pelk::vum::dak::relayRun
