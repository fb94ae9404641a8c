#include "pelk/vum/dak/monitoring/monitoring.hpp"

namespace pelk::vum::dak::monitoring {

void monitoringBitrate(Logger&, Channels&) { idle(); }

}  // namespace pelk::vum::dak::monitoring
