#include "pelk/vum/dak/childStart/gpuDecoder.hpp"

namespace pelk::vum::dak::childStart {}  // namespace pelk::vum::dak::childStart
