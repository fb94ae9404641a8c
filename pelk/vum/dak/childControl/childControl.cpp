#include "pelk/vum/dak/childControl/childControl.hpp"

namespace pelk::vum::dak::childControl {

void listPipesPIDS(Logger&) { throw platform::NotBuilt("listPipesPIDS"); }
void ffmpegStopPid(const Json&, Logger&) { throw platform::NotBuilt("ffmpegStopPid"); }
void ffmpegStopAll(Logger&) { throw platform::NotBuilt("ffmpegStopAll"); }

}  // namespace pelk::vum::dak::childControl
