#include "pelk/vum/dak/monitoring/monitoring.hpp"

namespace pelk::vum::dak::monitoring {

void monitoringDisk(Logger&) { idle(); }

}  // namespace pelk::vum::dak::monitoring
