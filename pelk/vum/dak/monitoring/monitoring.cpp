#include "pelk/vum/dak/monitoring/monitoring.hpp"

#include <chrono>
#include <thread>

namespace pelk::vum::dak::monitoring {

// Monitors whose work is not built yet only wait, so that the service's
// threads start and run as they will once it is.
[[noreturn]] void idle() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace pelk::vum::dak::monitoring
