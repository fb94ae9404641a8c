// A mutex that knows which thread holds it, and the work that must follow
// a locked step in the order of the steps, outside the lock.
//
// A thread that holds the lock and takes it again would wait on itself for
// ever, and with it every other caller. In the builds that carry the named
// points (the test builds) such a second take aborts at once, saying where
// the lock was taken and where again, so that a test that reaches the path
// fails there instead of hanging until its time bound.
//
// What a locked step must not do under the lock (log, call a caller's
// callback) but must do in the order of the steps, it hands to later(): once
// the lock is let go, the thread that let it go runs what was handed over
// so far, every thread's, in the order it was handed over.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <source_location>
#include <vector>

namespace pelk::vum::dak::platform {

class OwnedMutex {
public:
    explicit OwnedMutex(const char* name) : name_(name) {}
    OwnedMutex(const OwnedMutex&) = delete;
    OwnedMutex& operator=(const OwnedMutex&) = delete;

    // The lock held for one scope. A condition waits on native(): the
    // thread that waits holds nothing meanwhile, and takes nothing either.
    class Lock {
    public:
        explicit Lock(OwnedMutex& mutex, std::source_location where = std::source_location::current());
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        std::unique_lock<std::mutex>& native() { return lock_; }
        // Runs work once the lock is let go, in the order of every thread's
        // later() calls. A throw from it is dropped.
        void later(std::function<void()> work) { mutex_.later_.push_back(std::move(work)); }

    private:
        OwnedMutex& mutex_;
        std::unique_lock<std::mutex> lock_;
    };

    // Whether this thread holds the lock (known in the builds that check
    // it; elsewhere false).
    bool heldHere() const;

private:
    void runLater();
    const char* name_;
    std::mutex mutex_;
    std::mutex order_;  // the work handed over runs one batch at a time
    std::vector<std::function<void()>> later_;
};

}  // namespace pelk::vum::dak::platform
