#include "pelk/vum/dak/encodeRun/encodeRun.hpp"

namespace pelk::vum::dak::encodeRun {

void ffmpegRun(const Record&, const ProbeResult&, Logger&, Channels&) { throw platform::NotBuilt("ffmpegRun"); }

void ffmpegRun_CPU(const ProbeResult&, const Record&, std::size_t, const Json&, const Json&, const Json&, const Json&,
                   const Json&, const Json&, const Json&, const Json&, const Json&, const Json&, const Json&, Logger&,
                   Channels&) {
    throw platform::NotBuilt("ffmpegRun_CPU");
}

}  // namespace pelk::vum::dak::encodeRun
