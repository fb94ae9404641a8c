#include "support.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"

namespace vumdak::test {

TempDir::TempDir() {
    char tmpl[] = "/tmp/vumdak-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

CapturedLog::CapturedLog() : path_(dir_ / "test.log") {
    static std::atomic<int> counter{0};
    logger_ = &pelk::vum::dak::platform::Logger::get("test-log-" + std::to_string(counter++));
    logger_->addHandler(std::make_shared<pelk::vum::dak::platform::RotatingFileHandler>(path_, 0));
}

std::vector<std::string> CapturedLog::lines() const { return splitLines(readFile(path_)); }

bool CapturedLog::contains(const std::string& line) const {
    for (const auto& l : lines())
        if (l == line) return true;
    return false;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
}

namespace {
// In a fresh network namespace: lo up, with multicast routed over it.
bool loopbackUp() {
    return std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") == 0;
}
}  // namespace

namespace {

// Runs the test body in this (forked) process and gives its exit code.
int bodyExitCode(const std::function<void()>& body) {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Forks, runs inChild in the child and returns the child's exit code (1 when
// it did not exit normally).
int forked(const std::function<int()>& inChild) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        int rc = inChild();
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

void inNetns(const std::function<void()>& body) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    int rc = forked([&] {
        if (::unshare(CLONE_NEWNET) == 0 && loopbackUp()) return bodyExitCode(body);
        std::fprintf(stderr, "cannot set up the network namespace\n");
        return 1;
    });
    EXPECT_EQ(rc, 0) << "the body failed inside its network namespace";
}

void inSandbox(const std::function<void()>& body) {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    int rc = forked([&] {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "cannot enter the namespaces\n");
            return 1;
        }
        // The first process of the new pid namespace runs the body; when it
        // ends, every process it left behind ends with it.
        return forked([&] {
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 && loopbackUp())
                return bodyExitCode(body);
            std::fprintf(stderr, "cannot set up the sandbox\n");
            return 1;
        });
    });
    EXPECT_EQ(rc, 0) << "the body failed inside its sandbox";
}

void prependPath(const std::string& dir) {
    const char* old = std::getenv("PATH");
    std::string path = dir + ":" + (old ? old : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
}

bool childSocketsReachable() {
    // A child that holds a socket: a UDP one, which ending connections
    // passes over, so that only the taking of it is tried.
    auto child =
        pelk::vum::dak::platform::ChildProcess::start({"bash", "-c", "exec 3<>/dev/udp/127.0.0.1/9; exec sleep 60"});
    const std::string held = "/proc/" + std::to_string(child->pid()) + "/fd/3";
    waitFor(kChildWait, [&] { return std::filesystem::exists(held) || child->poll(); });
    bool reachable = true;
    try {
        child->endConnections();
    } catch (...) {
        reachable = false;
    }
    child->kill();
    child->wait();
    return reachable;
}

}  // namespace vumdak::test
