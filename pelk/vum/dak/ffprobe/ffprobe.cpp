#include "pelk/vum/dak/ffprobe/ffprobe.hpp"

namespace pelk::vum::dak::ffprobe {

ProbeResult generateProbe(const Record&, const Json&, const Json&, Logger&, Channels&) {
    throw platform::NotBuilt("generateProbe");
}
Json checkResolution(const Json&, Logger&) { throw platform::NotBuilt("checkResolution"); }
Json checkMode(const Record&, Logger&, Channels&) { throw platform::NotBuilt("checkMode"); }
Json checkInterlace(const Record&, Logger&) { throw platform::NotBuilt("checkInterlace"); }

}  // namespace pelk::vum::dak::ffprobe
