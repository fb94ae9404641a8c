// The common start and registration of every runner's FFmpeg child.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::childStart {}  // namespace pelk::vum::dak::childStart
