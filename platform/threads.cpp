#include "platform/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/guard.hpp"
#include "platform/identifiers.hpp"
#include "platform/record.hpp"

namespace pelk::vum::dak::platform {

namespace {
// Everything a thread touches at its end is made once and never destroyed: a
// detached thread may still be ending while the process exits and takes its
// statics down.
std::mutex& liveMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Told each time a thread ends, under liveMutex.
std::condition_variable& threadEnded() {
    static auto* c = new std::condition_variable;
    return *c;
}
// The threads that may still run: created and not yet ended. A thread leaves
// the list when its body ends, and one whose handle is gone when the list is
// next walked, so the list holds only what can still be listed.
std::vector<std::weak_ptr<ServiceThread>>& allThreads() {
    static auto* v = new std::vector<std::weak_ptr<ServiceThread>>;
    return *v;
}
void pruneLocked() {
    std::erase_if(allThreads(), [](const std::weak_ptr<ServiceThread>& w) {
        auto t = w.lock();
        return !t || t->state() == "stopped";
    });
}
}  // namespace

std::shared_ptr<ServiceThread> ServiceThread::create(std::string name, std::function<void()> body) {
    std::shared_ptr<ServiceThread> t(new ServiceThread(std::move(name), std::move(body)));
    std::lock_guard<std::mutex> lock(liveMutex());
    pruneLocked();
    allThreads().push_back(t);
    return t;
}

void ServiceThread::start() {
    State expected = State::Initial;
    if (!state_.compare_exchange_strong(expected, State::Running)) throw Error("thread " + name_ + " already started");
    auto self = shared_from_this();
    try {
        std::thread t([self] {
            // Thread names are limited to 15 characters by the kernel.
            ::pthread_setname_np(::pthread_self(), self->name_.substr(0, 15).c_str());
            threadBody(self->name_, [&] {
                try {
                    self->body_();
                } catch (...) {
                    // Standard error is seldom where an operator looks; the
                    // end of a monitor or of the control module goes to the
                    // service log as well.
                    Logger::get(serviceLoggerName)
                        .debug(escapeControls("ERRO: thread " + self->name_ + " ended: " + currentError()));
                    throw;
                }
            });
            // What the body holds (a membership thread holds its child's
            // handle) is given back now; the thread object itself stays in
            // the registries that list it.
            self->body_ = nullptr;
            std::lock_guard<std::mutex> lock(liveMutex());
            self->state_ = State::Stopped;
            pruneLocked();
            threadEnded().notify_all();
        });
        t.detach();
    } catch (const std::exception& e) {
        state_ = State::Initial;
        throw Error("cannot start thread " + name_ + ": " + e.what());
    }
}

std::string ServiceThread::state() const {
    switch (state_.load()) {
        case State::Initial:
            return "initial";
        case State::Running:
            return "started";
        default:
            return "stopped";
    }
}

std::vector<std::shared_ptr<ServiceThread>> ServiceThread::live() {
    std::lock_guard<std::mutex> lock(liveMutex());
    pruneLocked();
    std::vector<std::shared_ptr<ServiceThread>> out;
    for (auto& w : allThreads())
        if (auto t = w.lock(); t && t->alive()) out.push_back(t);
    return out;
}

void ServiceThread::waitEnded() const {
    std::unique_lock<std::mutex> lock(liveMutex());
    threadEnded().wait(lock, [this] { return state_.load() != State::Running; });
}

int ServiceThread::liveCount() { return static_cast<int>(live().size()); }

void ServiceThread::waitUntilNoneLive() {
    std::unique_lock<std::mutex> lock(liveMutex());
    threadEnded().wait(lock, [] {
        pruneLocked();
        return std::none_of(allThreads().begin(), allThreads().end(), [](const std::weak_ptr<ServiceThread>& w) {
            auto t = w.lock();
            return t && t->alive();
        });
    });
}

}  // namespace pelk::vum::dak::platform
