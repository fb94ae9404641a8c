#include "pelk/vum/dak/sets/sets.hpp"

namespace pelk::vum::dak::sets {}  // namespace pelk::vum::dak::sets
