// vum-dak: the module host. Loads the entry module pelk.vum.dak.dak by its
// dotted name, runs its main, and then lives on in the service's threads.
#include <pthread.h>

#include <iostream>

#include "platform/guard.hpp"
#include "platform/moduleHost.hpp"

int main() {
    using namespace pelk::vum::dak::platform;
    try {
        auto entry = bindOperation<void()>("pelk.vum.dak.dak", "main");
        entry();
    } catch (...) {
        std::cerr << "vum-dak: " << currentError() << std::endl;
        return 1;
    }
    // The service goes on in its threads; ending this thread must not end them.
    pthread_exit(nullptr);
}
