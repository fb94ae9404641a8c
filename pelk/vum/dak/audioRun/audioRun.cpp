#include "pelk/vum/dak/audioRun/audioRun.hpp"

namespace pelk::vum::dak::audioRun {

void ffmpegRunAudioOnly(const Record&, const ProbeResult&, Logger&, Channels&) {
    throw platform::NotBuilt("ffmpegRunAudioOnly");
}

}  // namespace pelk::vum::dak::audioRun
