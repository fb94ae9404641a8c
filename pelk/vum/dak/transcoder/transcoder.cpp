#include "pelk/vum/dak/transcoder/transcoder.hpp"

#include "pelk/vum/dak/audioRun/audioRun.hpp"
#include "pelk/vum/dak/dvr/dvr.hpp"
#include "pelk/vum/dak/encodeRun/encodeRun.hpp"
#include "pelk/vum/dak/ffprobe/ffprobe.hpp"
#include "pelk/vum/dak/relayRun/relayRun.hpp"
#include "pelk/vum/dak/replayRun/replayRun.hpp"
#include "pelk/vum/dak/srs/srs.hpp"
#include "pelk/vum/dak/videoRun/videoRun.hpp"

namespace pelk::vum::dak::transcoder {

void initFlow(const Record&, const Json&, const Json&, const Json&, const Json&, Logger&, Channels&) {
    throw platform::NotBuilt("initFlow");
}
void apiVumDak(const Record&, const Json&, const Json&, Logger&, Channels&) { throw platform::NotBuilt("apiVumDak"); }

}  // namespace pelk::vum::dak::transcoder
