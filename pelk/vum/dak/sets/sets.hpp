// Encoding-option mapping: one output's settings as FFmpeg option values.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::sets {

using platform::Json;
using platform::Logger;
using platform::Record;

}  // namespace pelk::vum::dak::sets
