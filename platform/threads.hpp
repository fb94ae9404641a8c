// Named service threads: ordinary (never background) threads that are never
// joined, with a state that the start-up listing shows.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelk::vum::dak::platform {

// The logger that hears of a thread ended by a failure: the service log, by
// the name the service gives its logger.
inline constexpr const char* serviceLoggerName = "Rotating Log";

class ServiceThread : public std::enable_shared_from_this<ServiceThread> {
public:
    static std::shared_ptr<ServiceThread> create(std::string name, std::function<void()> body);

    // Starts the thread; throws when it cannot be created. The body runs under
    // the thread catch-all. A thread is started at most once.
    void start();
    const std::string& name() const { return name_; }
    bool alive() const { return state_.load() == State::Running; }
    // "initial", "started" or "stopped".
    std::string state() const;

    // Returns once this thread has ended (its body and the clean-up after
    // it); at once when it was never started.
    void waitEnded() const;

    // Live service threads of the process (those created here and running).
    static int liveCount();
    // Returns once no service thread is live; sleeps until the last one ends.
    static void waitUntilNoneLive();
    static std::vector<std::shared_ptr<ServiceThread>> live();

private:
    enum class State { Initial, Running, Stopped };
    ServiceThread(std::string name, std::function<void()> body) : name_(std::move(name)), body_(std::move(body)) {}
    std::string name_;
    std::function<void()> body_;
    std::atomic<State> state_{State::Initial};
};

}  // namespace pelk::vum::dak::platform
