#include "pelk/vum/dak/videoRun/videoRun.hpp"

namespace pelk::vum::dak::videoRun {

void ffmpegRunVideoOnly(const Record&, const ProbeResult&, Logger&, Channels&) {
    throw platform::NotBuilt("ffmpegRunVideoOnly");
}

}  // namespace pelk::vum::dak::videoRun
