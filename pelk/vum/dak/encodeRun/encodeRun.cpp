#include "pelk/vum/dak/encodeRun/encodeRun.hpp"

namespace pelk::vum::dak::encodeRun {

void ffmpegRun(const Record&, const ProbeResult&, Logger&, Channels&) { throw platform::NotBuilt("ffmpegRun"); }

}  // namespace pelk::vum::dak::encodeRun
