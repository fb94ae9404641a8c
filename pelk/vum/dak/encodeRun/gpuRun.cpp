#include "pelk/vum/dak/encodeRun/encodeRun.hpp"

namespace pelk::vum::dak::encodeRun {

void ffmpegRun_GPU(const ProbeResult&, const Record&, const Json&, const Json&, const Json&, const Json&, std::size_t,
                   const Json&, const Json&, const Json&, const Json&, const Json&, const Json&, const Json&,
                   const Json&, Logger&, Channels&) {
    throw platform::NotBuilt("ffmpegRun_GPU");
}

void ffmpegRun_GPU_MultipleOutputs(const ProbeResult&, const Record&, Logger&, Channels&) {
    throw platform::NotBuilt("ffmpegRun_GPU_MultipleOutputs");
}

}  // namespace pelk::vum::dak::encodeRun
