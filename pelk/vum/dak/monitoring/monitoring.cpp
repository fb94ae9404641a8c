#include "pelk/vum/dak/monitoring/monitoring.hpp"

#include <chrono>
#include <thread>

namespace pelk::vum::dak::monitoring {

// The monitors' own work is not built yet: each body only waits, so that the
// service's threads start and run as they will once it is.
namespace {
[[noreturn]] void idle() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
}  // namespace

void monitoringBitrate(Logger&, Channels&) { idle(); }
void monitoringZombies(Logger&) { idle(); }
void monitoringDisk(Logger&) { idle(); }

}  // namespace pelk::vum::dak::monitoring
