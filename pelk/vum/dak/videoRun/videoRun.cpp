#include "pelk/vum/dak/videoRun/videoRun.hpp"

namespace pelk::vum::dak::videoRun {

void ffmpegRunVideoOnly(const Record&, const ProbeResult&, Logger&, Channels&) {
    throw platform::NotBuilt("ffmpegRunVideoOnly");
}

void ffmpegRun_CPU_VideoOnly(const ProbeResult&, const Record&, std::size_t, const Json&, const Json&, const Json&,
                             const Json&, const Json&, const Json&, const Json&, const Json&, const Json&, Logger&,
                             Channels&) {
    throw platform::NotBuilt("ffmpegRun_CPU_VideoOnly");
}

void ffmpegRun_GPU_VideoOnly(const ProbeResult&, const Record&, const Json&, const Json&, const Json&, std::size_t,
                             const Json&, const Json&, const Json&, const Json&, const Json&, const Json&, const Json&,
                             Logger&, Channels&) {
    throw platform::NotBuilt("ffmpegRun_GPU_VideoOnly");
}

}  // namespace pelk::vum::dak::videoRun
