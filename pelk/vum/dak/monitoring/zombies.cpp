#include "pelk/vum/dak/monitoring/monitoring.hpp"

namespace pelk::vum::dak::monitoring {

void monitoringZombies(Logger&) { idle(); }

}  // namespace pelk::vum::dak::monitoring
