#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/record.hpp"

extern char** environ;

namespace pelk::vum::dak::platform {

namespace {

int toStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return -1;
}

[[noreturn]] void childFail(int errPipe, int err) {
    ssize_t ignored = ::write(errPipe, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

int openFor(const Redirect& r, bool forWriting) {
    if (r.kind == Redirect::Kind::Null) return ::open("/dev/null", (forWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    int flags = forWriting ? (O_WRONLY | O_CREAT | (r.append ? O_APPEND : O_TRUNC)) : O_RDONLY;
    int fd = ::open(r.path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("cannot open " + r.path + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& args) {
    StartOptions o;
    o.args = args;
    return start(o);
}

std::shared_ptr<ChildProcess> ChildProcess::start(const StartOptions& o) {
    if (o.args.empty()) throw Error("cannot start a child without a program");

    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls run.
    std::vector<char*> argv;
    for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::map<std::string, std::string> envMap;
    std::vector<std::string> envOrder;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        std::string k = kv.substr(0, eq);
        if (!envMap.count(k)) envOrder.push_back(k);
        envMap[k] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    for (const auto& [k, v] : o.env) {
        if (!envMap.count(k)) envOrder.push_back(k);
        envMap[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& k : envOrder) envStrings.push_back(k + "=" + envMap[k]);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Resolve the program on PATH here, so the child does no allocation.
    std::string program = o.args[0];
    if (program.find('/') == std::string::npos) {
        std::string path = envMap.count("PATH") ? envMap["PATH"] : "/usr/local/bin:/usr/bin:/bin";
        std::stringstream ss(path);
        std::string dir;
        std::string found;
        while (std::getline(ss, dir, ':')) {
            std::string cand = (dir.empty() ? "." : dir) + "/" + program;
            if (::access(cand.c_str(), X_OK) == 0) {
                found = cand;
                break;
            }
        }
        if (found.empty()) throw Error("cannot start " + program + ": program not found");
        program = found;
    }

    int inFd = -1, outFd = -1, errFd = -1;
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {inFd, outFd, errFd, inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) ::close(fd);
    };
    try {
        if (o.in.kind == Redirect::Kind::Pipe) {
            if (::pipe2(inPipe, O_CLOEXEC) != 0) throw Error("pipe failed");
        } else if (o.in.kind != Redirect::Kind::Inherit) {
            inFd = openFor(o.in, false);
        }
        if (o.out.kind == Redirect::Kind::Pipe) {
            if (::pipe2(outPipe, O_CLOEXEC) != 0) throw Error("pipe failed");
        } else if (o.out.kind != Redirect::Kind::Inherit) {
            outFd = openFor(o.out, true);
        }
        if (!o.errToOut) {
            if (o.err.kind == Redirect::Kind::Pipe) {
                if (::pipe2(errPipe, O_CLOEXEC) != 0) throw Error("pipe failed");
            } else if (o.err.kind != Redirect::Kind::Inherit) {
                errFd = openFor(o.err, true);
            }
        }
    } catch (...) {
        closeAll();
        throw;
    }

    int execErr[2];
    if (::pipe2(execErr, O_CLOEXEC) != 0) {
        closeAll();
        throw Error("pipe failed");
    }

    const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
    const char* prog = program.c_str();
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        closeAll();
        ::close(execErr[0]);
        ::close(execErr[1]);
        throw Error(std::string("fork failed: ") + std::strerror(e));
    }
    if (pid == 0) {
        // Child: default signal dispositions, its own redirections, exec.
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int src;
        if ((src = inPipe[0] >= 0 ? inPipe[0] : inFd) >= 0 && ::dup2(src, 0) < 0) childFail(execErr[1], errno);
        if ((src = outPipe[1] >= 0 ? outPipe[1] : outFd) >= 0 && ::dup2(src, 1) < 0) childFail(execErr[1], errno);
        if (o.errToOut) {
            if (::dup2(1, 2) < 0) childFail(execErr[1], errno);
        } else if ((src = errPipe[1] >= 0 ? errPipe[1] : errFd) >= 0 && ::dup2(src, 2) < 0) {
            childFail(execErr[1], errno);
        }
        if (cwd && ::chdir(cwd) != 0) childFail(execErr[1], errno);
        ::execve(prog, argv.data(), envp.data());
        childFail(execErr[1], errno);
    }

    ::close(execErr[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(execErr[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(execErr[0]);

    for (int fd : {inFd, outFd, errFd, inPipe[0], outPipe[1], errPipe[1]})
        if (fd >= 0) ::close(fd);

    if (n > 0) {
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        for (int fd : {inPipe[1], outPipe[0], errPipe[0]})
            if (fd >= 0) ::close(fd);
        throw Error("cannot start " + o.args[0] + ": " + std::strerror(childErr));
    }

    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->args_ = o.args;
    child->stdin_ = inPipe[1];
    child->stdout_ = outPipe[0];
    child->stderr_ = errPipe[0];
    return child;
}

ChildProcess::~ChildProcess() {
    for (int fd : {stdin_, stdout_, stderr_})
        if (fd >= 0) ::close(fd);
}

void ChildProcess::closeStdin() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

bool ChildProcess::reapLocked(int options) {
    if (status_) return true;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, options);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = toStatus(raw);
        return true;
    }
    if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere (should not happen): treat as gone.
        status_ = -1;
        return true;
    }
    return false;
}

std::optional<int> ChildProcess::poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked(WNOHANG);
    return status_;
}

bool ChildProcess::collected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.has_value();
}

int ChildProcess::wait() {
    // Wait without reaping, so a kill from another thread meanwhile can still
    // not hit a recycled id; then reap under the lock.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_) return *status_;
        }
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        reapLocked(r < 0 ? WNOHANG : 0);
        if (status_) return *status_;
        if (r < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto status = poll()) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::signal(int sig) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_) return false;
    return ::kill(pid_, sig) == 0;
}

void ChildProcess::kill() { signal(SIGKILL); }

int runShell(const std::string& commandLine, const std::string& cwd) {
    StartOptions o;
    o.args = {"/bin/sh", "-c", commandLine};
    o.cwd = cwd;
    return ChildProcess::start(o)->wait();
}

bool processExists(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {
std::multimap<pid_t, pid_t> childrenMap() {
    std::multimap<pid_t, pid_t> tree;
    DIR* d = ::opendir("/proc");
    if (!d) throw Error("cannot read /proc");
    while (dirent* e = ::readdir(d)) {
        char* end;
        long p = std::strtol(e->d_name, &end, 10);
        if (*end || p <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid;
        if (rest >> state >> ppid) tree.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(p));
    }
    ::closedir(d);
    return tree;
}
}  // namespace

std::vector<pid_t> descendants(pid_t pid) {
    if (!processExists(pid)) throw Error("no process with id " + std::to_string(pid));
    auto tree = childrenMap();
    std::vector<pid_t> out;
    std::vector<pid_t> frontier{pid};
    while (!frontier.empty()) {
        std::vector<pid_t> next;
        for (pid_t p : frontier) {
            auto [b, e] = tree.equal_range(p);
            for (auto it = b; it != e; ++it) {
                out.push_back(it->second);
                next.push_back(it->second);
            }
        }
        frontier = std::move(next);
    }
    return out;
}

void sendSignal(pid_t pid, int sig) {
    if (pid <= 0 || ::kill(pid, sig) != 0)
        throw Error("cannot signal process " + std::to_string(pid) + ": " + std::strerror(errno));
}

long long availableMemory() {
    std::ifstream f("/proc/meminfo");
    std::string key;
    long long kb;
    std::string unit;
    while (f >> key >> kb) {
        std::getline(f, unit);
        if (key == "MemAvailable:") return kb * 1024;
    }
    throw Error("cannot read the available memory");
}

std::string commandLineOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (char& c : raw)
        if (c == '\0') c = ' ';
    return raw;
}

}  // namespace pelk::vum::dak::platform
