#include "pelk/vum/dak/dvr/dvr.hpp"

namespace pelk::vum::dak::dvr {

void ffmpegRunDVR(const Record&, const Json&, const Json&, Channels&, Logger&) { throw platform::NotBuilt("ffmpegRunDVR"); }
void createDir(Logger&, const Json&, const Json&) { throw platform::NotBuilt("createDir"); }

}  // namespace pelk::vum::dak::dvr
