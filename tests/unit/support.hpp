// Shared fixtures of the unit tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging.hpp"

namespace vumdak::test {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs the test inside a folder and goes back afterwards.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();

private:
    std::string previous_;
};

// A logger of its own whose bare lines land in a file the test can read.
class CapturedLog {
public:
    CapturedLog();
    pelk::vum::dak::platform::Logger& logger() { return *logger_; }
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;

private:
    TempDir dir_;
    std::string path_;
    pelk::vum::dak::platform::Logger* logger_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> splitLines(const std::string& text);
// Runs body in a forked child inside a network namespace of its own (root
// only; lo up, multicast routed on lo), so fixed ports and multicast never
// meet the machine's. Failures of the body's EXPECTs fail the calling test.
void inNetns(const std::function<void()>& body);

// As inNetns, and also in mount and pid namespaces of their own with /proc
// mounted anew: the body is the first process of its pid namespace, sees only
// its own processes, and every process it leaves behind ends with it.
void inSandbox(const std::function<void()>& body);

// Whether this process may take its children's sockets (pidfd_getfd), which
// ending a recorder's connection needs: a container's default seccomp
// profile, Yama's ptrace_scope and kernels before 5.6 refuse it. The tests
// of what needs it skip where it is refused.
bool childSocketsReachable();

// The bound of every wait on what a child program does (starts, listens,
// writes, logs, ends). A loaded or small machine takes many times what an
// idle one takes, and a wait ends as soon as its condition holds, so the
// bound costs nothing when things go well.
inline constexpr std::chrono::seconds kChildWait{120};

// Retries condition every 20 ms until it holds (true) or limit has passed (false).
template <class F>
bool waitFor(std::chrono::milliseconds limit, F&& condition) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Puts dir first on PATH for the rest of the test program.
void prependPath(const std::string& dir);

}  // namespace vumdak::test
