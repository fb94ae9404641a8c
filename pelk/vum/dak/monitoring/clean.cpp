#include "pelk/vum/dak/monitoring/monitoring.hpp"

namespace pelk::vum::dak::monitoring {}  // namespace pelk::vum::dak::monitoring
