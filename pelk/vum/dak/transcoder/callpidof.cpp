#include "pelk/vum/dak/transcoder/transcoder.hpp"

namespace pelk::vum::dak::transcoder {

Json callpidof(const Json&, Logger&) { throw platform::NotBuilt("callpidof"); }

}  // namespace pelk::vum::dak::transcoder
