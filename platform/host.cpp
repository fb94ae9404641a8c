// vum-dak: the module host. Loads the entry module pelk.vum.dak.dak by its
// dotted name, runs its main, and then lives on with the service's threads.
#include <malloc.h>

#include <iostream>

#include "platform/guard.hpp"
#include "platform/moduleHost.hpp"
#include "platform/threads.hpp"

int main() {
    using namespace pelk::vum::dak::platform;
    // One allocation arena for every thread. The service allocates little
    // and seldom; with an arena per thread (up to eight per core) each
    // control-module worker and monitor would keep its own pool of freed
    // pages, and the service's memory would grow with every thread that
    // ever served a request.
    ::mallopt(M_ARENA_MAX, 1);
    try {
        auto entry = bindOperation<void()>("pelk.vum.dak.dak", "main");
        entry();
    } catch (...) {
        std::cerr << "vum-dak: " << currentError() << std::endl;
        return 1;
    }
    // The main thread stays with the service threads until the last of them
    // has ended: a process whose main thread has ended shows as <defunct> to
    // ps and to supervisors while it still serves.
    ServiceThread::waitUntilNoneLive();
    return 0;
}
