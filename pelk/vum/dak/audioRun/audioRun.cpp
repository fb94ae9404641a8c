#include "pelk/vum/dak/audioRun/audioRun.hpp"

namespace pelk::vum::dak::audioRun {

void ffmpegRunAudioOnly(const Record&, const ProbeResult&, Logger&, Channels&) {
    throw platform::NotBuilt("ffmpegRunAudioOnly");
}

void ffmpegRun_CPU_AudioOnly(const ProbeResult&, const Record&, std::size_t, const Json&, const Json&, const Json&,
                             const Json&, const Json&, const Json&, Logger&, Channels&) {
    throw platform::NotBuilt("ffmpegRun_CPU_AudioOnly");
}

}  // namespace pelk::vum::dak::audioRun
