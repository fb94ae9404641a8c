/*
 * Runs work handed over to a mutex once a holder has let the lock go: the Lock destructor sees
 * pending work, unlocks and calls runLater, which drains it in batches. With VUMDAK_SYNC_POINTS
 * defined, each thread also records the locks it holds.
 */
#include "platform/ownedMutex.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pelk::vum::dak::platform {

namespace {

// The locks this thread holds, with where it took each.
struct Held {
    const OwnedMutex* mutex;
    std::source_location where;
};
thread_local std::vector<Held> held;
// This thread runs handed-over work: a lock let go inside that work leaves
// what it handed over to the loop already running.
thread_local bool runningLater = false;

#ifdef VUMDAK_SYNC_POINTS
constexpr bool checked = true;
#else
constexpr bool checked = false;
#endif

}  // namespace

OwnedMutex::Lock::Lock(OwnedMutex& mutex, std::source_location where)
    : mutex_(mutex), lock_(mutex.mutex_, std::defer_lock) {
    if constexpr (checked) {
        // Checked before locking, since a second lock by the same thread could block forever
        // without a message.
        auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.mutex == &mutex; });
        if (it != held.end()) {
            std::fprintf(stderr,
                         "vum-dak: %s: the lock is taken again by the thread that holds it, at %s:%u (%s); it was "
                         "taken at %s:%u (%s)\n",
                         mutex.name_, where.file_name(), static_cast<unsigned>(where.line()), where.function_name(),
                         it->where.file_name(), static_cast<unsigned>(it->where.line()), it->where.function_name());
            std::fflush(stderr);
            std::abort();
        }
    }
    lock_.lock();
    if constexpr (checked) held.push_back({&mutex, where});
}

OwnedMutex::Lock::~Lock() {
    // Read while the lock is still held, as other threads may change the list after the unlock.
    const bool pending = !mutex_.later_.empty();
    lock_.unlock();
    if constexpr (checked) std::erase_if(held, [&](const Held& h) { return h.mutex == &mutex_; });
    if (pending) mutex_.runLater();
}

bool OwnedMutex::heldHere() const {
    // Without VUMDAK_SYNC_POINTS held stays empty and the answer is false.
    return std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.mutex == this; });
}

void OwnedMutex::runLater() {
    if (runningLater) return;
    // Held for the whole drain, so batches of two threads do not interleave.
    std::lock_guard order(order_);
    runningLater = true;
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            // The work runs from the local batch with mutex_ free, so it may take the lock; what
            // it hands over is found in the next round.
            batch.swap(later_);
        }
        if (batch.empty()) break;
        for (auto& work : batch) {
            try {
                work();
            } catch (...) {
            }
        }
    }
    runningLater = false;
}

}  // namespace pelk::vum::dak::platform
