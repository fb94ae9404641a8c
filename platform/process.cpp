#include "platform/process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/record.hpp"

extern char** environ;

namespace pelk::vum::dak::platform {

namespace {

// The pidfd calls by their system call numbers: the C library's own
// declarations are not usable from C++ on every system we build on. Both
// fail with ENOSYS on kernels without pidfds.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif
int pidfdGetfd(int pidfd, int fd) { return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0)); }

int toStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return -1;
}

int openFor(const Redirect& r, bool forWriting) {
    if (r.kind == Redirect::Kind::Null) return ::open("/dev/null", (forWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    int flags = forWriting ? (O_WRONLY | O_CREAT | (r.append ? O_APPEND : O_TRUNC)) : O_RDONLY;
    int fd = ::open(r.path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("cannot open " + r.path + ": " + std::strerror(errno));
    return fd;
}

// The state letter ('Z': ended, waiting for its parent) and the parent id of
// a process, from /proc; no value when there is no such process.
struct ProcStat {
    char state;
    pid_t parent;
};
std::optional<ProcStat> statOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return ProcStat{state, static_cast<pid_t>(ppid)};
}

// What the child does between its creation and the exec of its program:
// its standard streams, nothing else open, its working directory, an empty
// signal mask and every signal at its default.
class SpawnSteps {
public:
    SpawnSteps() {
        if (::posix_spawn_file_actions_init(&actions_) != 0) throw Error("cannot prepare a child");
        if (::posix_spawnattr_init(&attributes_) != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw Error("cannot prepare a child");
        }
    }
    ~SpawnSteps() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSteps(const SpawnSteps&) = delete;
    SpawnSteps& operator=(const SpawnSteps&) = delete;

    // Puts src on the standard stream target. A descriptor that already is
    // target keeps its number and loses its close-on-exec flag, or the
    // program would start without that stream.
    void onStream(int src, int target) {
        if (src >= 0) check(::posix_spawn_file_actions_adddup2(&actions_, src, target));
    }
    void prepare(const std::string& cwd) {
        // Every descriptor above the standard streams is closed: the child
        // must not hold the service's sockets, pipes or files (a held socket
        // keeps a client's connection open; a held pipe end keeps another
        // child from seeing its end of input).
        check(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
        if (!cwd.empty()) check(::posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str()));
        // Every signal at its default and none blocked, whatever this
        // process inherited: a service started as a background job of a
        // script ignores SIGINT, and a recorder that inherited that would
        // drop the one SIGINT that asks it to close its segment.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        check(::posix_spawnattr_setsigmask(&attributes_, &none));
        check(::posix_spawnattr_setsigdefault(&attributes_, &defaults));
        check(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    // The child's id, or the error of its creation or of any step up to and
    // including the exec (the child is then collected already).
    int spawn(pid_t& pid, const std::string& program, char* const argv[], char* const envp[]) {
        return ::posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv, envp);
    }

private:
    static void check(int result) {
        if (result != 0) throw Error(std::string("cannot prepare a child: ") + std::strerror(result));
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

namespace detail {

// What the handle and the reaper share of one child: its id, its pidfd while
// it runs, and its exit status once collected. Every reap of the child
// happens under mutex, so the id stays the child's while the mutex is held
// and the status is not collected; the pidfd, closed at the reap, is read
// only under mutex too (the waiter keeps its own note of which children it
// watches by their pidfd).
struct ChildState {
    pid_t pid = -1;
    int pidfd = -1;  // -1 where the kernel has no pidfds, and once collected
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> status;
    std::atomic<bool> done{false};
    // What is run once the status is collected; the reaper runs it, outside
    // every lock, and sets told (under mutex) when it has taken it.
    std::vector<std::function<void()>> onExit;
    std::atomic<bool> told{false};

    void reapLocked();
    void settleLocked(int value);
    bool signalLocked(int sig) {
        if (pidfd >= 0) return pidfdSignal(pidfd, sig) == 0;
        return ::kill(pid, sig) == 0;
    }
};

}  // namespace detail

namespace {

using detail::ChildState;

// The one waiter over the live children of this process. It sleeps on the
// pidfds of the children and wakes only when one of them exits or a child
// without a pidfd is added; children without one (kernels without pidfds)
// are looked at every 200 ms. It collects each child's status as soon as it
// exits and wakes whoever waits on the handle. It waits per child id, never
// for any child, so a child that another part of the program waits for by
// its id keeps its status.
class Reaper {
public:
    static Reaper& instance() {
        // A process made by fork without exec has none of its parent's
        // threads: it gets a reaper of its own on first use. The parent's copy
        // is left alone, since its locks may have been held at the fork.
        static std::atomic<Reaper*> current{nullptr};
        Reaper* r = current.load();
        if (r && r->owner_ == ::getpid()) return *r;
        auto* fresh = new Reaper();
        if (current.compare_exchange_strong(r, fresh)) return *fresh;
        delete fresh;
        return *current.load();
    }

    // Called before anyone else holds the child, so its pidfd is read here
    // without the child's lock.
    void watch(const std::shared_ptr<ChildState>& state) {
        std::lock_guard<std::mutex> lock(mutex_);
        bool byPidfd = false;
        if (state->pidfd >= 0 && epoll_ >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = state->pidfd;
            byPidfd = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, state->pidfd, &ev) == 0;
        }
        live_.push_back({state, byPidfd});
        if (!byPidfd) {
            // A waiter asleep without a time-out must take up the timer.
            ++timed_;
            const std::uint64_t one = 1;
            if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
        }
        // Without a thread now, poll() and wait() still collect, and the
        // next start tries again.
        startLocked();
    }

    // A pidfd leaves the waiter's set before it is closed: a copy of it in a
    // forked process would otherwise keep reporting the exit for ever.
    void unwatch(int pidfd) {
        if (epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
    }

    // Whether the waiter runs, and so collects every child it was given as it
    // ends (by its pidfd or, without one, on its timer) and tells the handle.
    bool running() const { return running_.load(); }

    // A child collected by another thread (a poll, a wait) has left the
    // waiter's set of pidfds: the waiter is woken to run what waits for its
    // exit.
    void nudge() {
        const std::uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }

    // What waits for the exit of a child that has been told already: run in
    // the waiter's thread at its next pass, never in the caller's, which may
    // hold a lock that the callback takes.
    void later(std::function<void()> callback) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            late_.push_back(std::move(callback));
            startLocked();  // without a thread now, the next start runs it
        }
        nudge();
    }

private:
    struct Watched {
        std::shared_ptr<ChildState> state;
        bool byPidfd;  // its exit wakes the waiter
    };

    Reaper() : owner_(::getpid()), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_ < 0) return;
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        if (wake_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
            ::close(wake_);
            wake_ = -1;
        }
    }
    ~Reaper() {
        if (wake_ >= 0) ::close(wake_);
        if (epoll_ >= 0) ::close(epoll_);
    }

    // Starts the waiter's thread once, mutex_ held; a failure leaves it to
    // the next call.
    void startLocked() {
        if (running_) return;
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (...) {
        }
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "reaper");
        for (;;) {
            int timeout;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Without a way to be told of an added child the timer stays.
                timeout = epoll_ >= 0 && wake_ >= 0 && timed_ == 0 ? -1 : 200;
            }
            bool exited = false;
            if (epoll_ >= 0) {
                epoll_event ev[32];
                const int events = ::epoll_wait(epoll_, ev, 32, timeout);
                for (int k = 0; k < events; ++k) {
                    if (ev[k].data.fd != wake_) {
                        exited = true;
                        continue;
                    }
                    std::uint64_t count;
                    while (::read(wake_, &count, sizeof count) > 0) {
                    }
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            }

            std::vector<std::shared_ptr<ChildState>> snapshot;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& w : live_) snapshot.push_back(w.state);
            }
            bool collected = false;
            for (const auto& s : snapshot) {
                std::vector<std::function<void()>> onExit;
                {
                    std::lock_guard<std::mutex> lock(s->mutex);
                    bool before = s->done;
                    s->reapLocked();
                    collected = collected || (!before && s->done);
                    if (s->done && !s->told) {
                        onExit.swap(s->onExit);
                        s->told = true;
                    }
                }
                for (auto& callback : onExit) runExitCallback(callback);
            }
            std::vector<std::function<void()>> late;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                late.swap(late_);
            }
            for (auto& callback : late) runExitCallback(callback);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A child leaves the set once what waits for its exit has run:
                // one collected by another thread meanwhile stays for the next
                // pass, which its nudge brings.
                std::erase_if(live_, [this](const Watched& w) {
                    if (!w.state->told.load()) return false;
                    if (!w.byPidfd) --timed_;
                    return true;
                });
            }
            // An exit reported that collected nothing must not turn into a spin.
            if (exited && !collected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static void runExitCallback(const std::function<void()>& callback) {
        try {
            callback();
        } catch (...) {
            // A failing callback must not end the waiter of every child.
        }
    }

    pid_t owner_;
    int epoll_;
    int wake_ = -1;  // written when a child without a pidfd is added
    std::mutex mutex_;
    std::vector<Watched> live_;
    std::vector<std::function<void()>> late_;  // callbacks for children told already
    int timed_ = 0;                            // live children without a pidfd in the waiter's set
    std::atomic<bool> running_{false};         // set under mutex_, read without it
};

}  // namespace

namespace detail {

void ChildState::settleLocked(int value) {
    status = value;
    done = true;
    if (pidfd >= 0) {
        Reaper::instance().unwatch(pidfd);
        ::close(pidfd);
        pidfd = -1;
    }
    Reaper::instance().nudge();
    changed.notify_all();
}

void ChildState::reapLocked() {
    if (status) return;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        settleLocked(toStatus(raw));
    } else if (r < 0 && errno == ECHILD) {
        // Not a child of this process (a handle copied into a forked
        // process): it is gone for us.
        settleLocked(-1);
    }
}

}  // namespace detail

// ---- ProcessRef -----------------------------------------------------------

ProcessRef::~ProcessRef() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

ProcessRef::ProcessRef(ProcessRef&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) { other.pidfd_ = -1; }

ProcessRef& ProcessRef::operator=(ProcessRef&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        other.pidfd_ = -1;
    }
    return *this;
}

bool ProcessRef::signal(int sig) {
    int r = pidfd_ >= 0 ? pidfdSignal(pidfd_, sig) : ::kill(pid_, sig);
    if (r == 0) return true;
    if (errno == ESRCH) return false;
    throw Error("cannot signal process " + std::to_string(pid_) + ": " + std::strerror(errno));
}

bool ProcessRef::running() const {
    if (pidfd_ < 0) {
        auto stat = statOf(pid_);
        return stat && stat->state != 'Z';
    }
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

std::shared_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& args) {
    StartOptions o;
    o.args = args;
    return start(o);
}

std::shared_ptr<ChildProcess> ChildProcess::start(const StartOptions& o) {
    if (o.args.empty()) throw Error("cannot start a child without a program");

    // Everything the child needs is prepared before it is made.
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

    // The program is looked up on PATH here, so that a missing one is a clear
    // error before any child is made.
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

    // The child is made by posix_spawn, which lends it the service's memory
    // until the exec instead of copying it: a fork would copy the page tables
    // of the whole service, and then every page either side touches, for a
    // child that throws them away at once (several milliseconds a start).
    pid_t pid = -1;
    int err = 0;
    try {
        SpawnSteps steps;
        steps.onStream(inPipe[0] >= 0 ? inPipe[0] : inFd, 0);
        steps.onStream(outPipe[1] >= 0 ? outPipe[1] : outFd, 1);
        if (o.errToOut)
            steps.onStream(1, 2);
        else
            steps.onStream(errPipe[1] >= 0 ? errPipe[1] : errFd, 2);
        steps.prepare(o.cwd);
        err = steps.spawn(pid, program, argv.data(), envp.data());
    } catch (...) {
        closeAll();
        throw;
    }

    for (int fd : {inFd, outFd, errFd, inPipe[0], outPipe[1], errPipe[1]})
        if (fd >= 0) ::close(fd);

    if (err != 0) {
        for (int fd : {inPipe[1], outPipe[0], errPipe[0]})
            if (fd >= 0) ::close(fd);
        throw Error("cannot start " + o.args[0] + ": " + std::strerror(err));
    }

    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    // Nobody can collect the child before it is handed to the reaper, so the
    // id still names it here. Without pidfds (older kernels) the signals go
    // by id, under the same lock as every reap.
    state->pidfd = pidfdOpen(pid);
    Reaper::instance().watch(state);

    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->state_ = state;
    child->pid_ = pid;
    child->args_ = o.args;
    static std::atomic<std::uint64_t> starts{0};
    child->startOrder_ = ++starts;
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
    std::lock_guard<std::mutex> lock(pipesMutex_);
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

std::optional<int> ChildProcess::poll() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reapLocked();
    return state_->status;
}

void ChildProcess::onExit(std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->told) {
            state_->onExit.push_back(std::move(callback));
            return;
        }
    }
    Reaper::instance().later(std::move(callback));
}

bool ChildProcess::collected() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->status.has_value();
}

namespace {
// How often a wait looks for the exit itself while no reaper thread could be
// started. With one, a wait sleeps until the reaper, which collects the child
// at its exit, tells it: a monitor waiting on its probes is not woken ten
// times a second for nothing.
constexpr std::chrono::milliseconds unwatchedPause{100};
}  // namespace

int ChildProcess::wait() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        state_->reapLocked();
        if (state_->status) return *state_->status;
        if (Reaper::instance().running())
            state_->changed.wait(lock);
        else
            state_->changed.wait_for(lock, unwatchedPause);
    }
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        state_->reapLocked();
        if (state_->status) return state_->status;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        if (Reaper::instance().running())
            state_->changed.wait_until(lock, deadline);
        else
            state_->changed.wait_for(lock,
                                     std::min<std::chrono::steady_clock::duration>(deadline - now, unwatchedPause));
    }
}

bool ChildProcess::signal(int sig) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reapLocked();
    if (state_->status) return false;
    return state_->signalLocked(sig);
}

void ChildProcess::kill() { signal(SIGKILL); }

int runShell(const std::string& commandLine, const std::string& cwd) {
    StartOptions o;
    o.args = {"/bin/sh", "-c", commandLine};
    o.cwd = cwd;
    return ChildProcess::start(o)->wait();
}

std::string shellOutput(const std::string& commandLine) {
    StartOptions o;
    o.args = {"/bin/sh", "-c", commandLine};
    o.out = Redirect::pipe();
    auto child = ChildProcess::start(o);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    child->wait();
    return text;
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
        if (auto stat = statOf(static_cast<pid_t>(p))) tree.emplace(stat->parent, static_cast<pid_t>(p));
    }
    ::closedir(d);
    return tree;
}
}  // namespace

namespace {

// The tree below a process whose id cannot change meanwhile (a child whose
// status is held uncollected). Each process is held before it is trusted: an
// id read from the listing counts only while its parent is still the one we
// mean, so an id given to another process since the listing is left out.
std::vector<ProcessRef> heldTreeBelow(pid_t top) {
    auto tree = childrenMap();
    std::vector<ProcessRef> out;
    std::vector<std::pair<pid_t, int>> frontier{{top, -1}};  // id, and its index in out (-1: top)
    while (!frontier.empty()) {
        std::vector<std::pair<pid_t, int>> next;
        for (const auto& [parent, parentIndex] : frontier) {
            auto [b, e] = tree.equal_range(parent);
            for (auto it = b; it != e; ++it) {
                int fd = pidfdOpen(it->second);
                if (fd < 0 && errno != ENOSYS) continue;  // ended since the listing
                ProcessRef ref(it->second, fd);
                auto stat = statOf(it->second);
                if (!stat || stat->parent != parent) continue;
                if (parentIndex >= 0 && !out[static_cast<std::size_t>(parentIndex)].running()) continue;
                out.push_back(std::move(ref));
                next.emplace_back(it->second, static_cast<int>(out.size() - 1));
            }
        }
        frontier = std::move(next);
    }
    return out;
}

}  // namespace

std::vector<ProcessRef> ChildProcess::descendants() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reapLocked();
    if (state_->status) throw Error("no process with id " + std::to_string(pid_));
    return heldTreeBelow(pid_);
}

bool ChildProcess::signalTree(int sig) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reapLocked();
    if (state_->status) return false;
    std::optional<std::string> refused;
    for (auto& process : heldTreeBelow(pid_)) {
        try {
            process.signal(sig);
        } catch (const Error& e) {
            if (!refused) refused = e.what();
        }
    }
    if (!state_->signalLocked(sig) && errno != ESRCH && !refused)
        refused = "cannot signal process " + std::to_string(pid_) + ": " + std::strerror(errno);
    if (refused) throw Error(*refused);
    return true;
}

std::optional<std::string> ChildProcess::descriptorsOutOfReach() {
    StartOptions o;
    o.args = {"sleep", "60"};
    o.in = Redirect::null();
    o.out = Redirect::null();
    o.err = Redirect::null();
    std::shared_ptr<ChildProcess> child;
    try {
        child = start(o);
    } catch (const std::exception& e) {
        return std::string("no child could be started to try it: ") + e.what();
    }
    std::optional<std::string> why;
    {
        std::lock_guard<std::mutex> lock(child->state_->mutex);
        child->state_->reapLocked();
        if (child->state_->pidfd < 0) {
            why = "no pidfd";
        } else if (!child->state_->status) {
            int own = pidfdGetfd(child->state_->pidfd, 0);
            if (own >= 0)
                ::close(own);
            else if (errno == EPERM || errno == EACCES || errno == ENOSYS)
                why = std::string("pidfd_getfd: ") + std::strerror(errno);
        }
    }
    child->kill();
    child->wait();
    return why;
}

namespace {

// The sockets among the descriptors in folder (/proc/<id>/fd): each one's
// descriptor and inode. None where the folder cannot be read (errno says
// why).
struct Socket {
    int fd;
    unsigned long inode;
};
std::optional<std::vector<Socket>> socketsIn(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return std::nullopt;
    std::vector<Socket> sockets;
    while (dirent* e = ::readdir(d)) {
        char* end;
        long fd = std::strtol(e->d_name, &end, 10);
        if (*end || fd < 0) continue;
        char target[64];
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) sockets.push_back({static_cast<int>(fd), inode});
    }
    ::closedir(d);
    return sockets;
}

// An address of /proc/net/tcp{,6}: the kernel prints each 32-bit word of it
// as the hexadecimal of its value in memory, so the bytes of that value are
// the address in network order.
std::optional<std::vector<unsigned char>> tableAddress(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t at = 0; at < hex.size(); at += 8) {
        std::uint32_t word = 0;
        for (char c : hex.substr(at, 8)) {
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return std::nullopt;
            word = word << 4 | static_cast<std::uint32_t>(digit);
        }
        unsigned char raw[4];
        std::memcpy(raw, &word, sizeof raw);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    return bytes;
}

}  // namespace

int ChildProcess::endConnections() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reapLocked();
    if (state_->status) return 0;
    if (state_->pidfd < 0)
        throw SocketsOutOfReach("cannot reach the sockets of process " + std::to_string(pid_) + ": no pidfd");
    const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
    const auto sockets = socketsIn(folder);
    if (!sockets) throw Error("cannot read " + folder + ": " + std::strerror(errno));
    int ended = 0;
    for (const Socket& socket : *sockets) {
        // The same socket as the child's: shutting it down here ends it there.
        int own = pidfdGetfd(state_->pidfd, socket.fd);
        if (own < 0) {
            if (errno == EBADF) continue;  // closed by the child meanwhile
            const std::string why = "cannot reach the sockets of process " + std::to_string(pid_) +
                                    ": pidfd_getfd: " + std::strerror(errno);
            if (errno == EPERM || errno == EACCES || errno == ENOSYS) throw SocketsOutOfReach(why);
            throw Error(why);
        }
        int type = 0;
        socklen_t size = sizeof type;
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        if (::getsockopt(own, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM &&
            ::getpeername(own, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
            (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) && ::shutdown(own, SHUT_RDWR) == 0)
            ++ended;
        ::close(own);
    }
    return ended;
}

std::optional<bool> ChildProcess::connectedTo(const std::string& address, int port) {
    // The peer as each table holds it: an IPv4 address in the IPv4 table,
    // and as ::ffff:a.b.c.d in the IPv6 one; an IPv6 address only there.
    std::vector<unsigned char> v4(4), v6(16);
    if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) {
        v6[10] = v6[11] = 0xff;
        std::copy(v4.begin(), v4.end(), v6.begin() + 12);
    } else if (::inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) {
        v4.clear();
    } else {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reapLocked();
    if (state_->status) return false;
    const std::string proc = "/proc/" + std::to_string(pid_);
    const auto sockets = socketsIn(proc + "/fd");
    if (!sockets) return std::nullopt;
    if (sockets->empty()) return false;
    auto isOwn = [&](unsigned long inode) {
        return std::any_of(sockets->begin(), sockets->end(), [&](const Socket& own) { return own.inode == inode; });
    };
    bool readable = false;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream f(proc + table);
        if (!f) continue;
        readable = true;
        std::string line;
        std::getline(f, line);  // the heading
        while (std::getline(f, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            if (state != "01" || !isOwn(inode)) continue;  // 01: established
            const auto colon = remote.find(':');
            if (colon == std::string::npos) continue;
            const auto peer = tableAddress(std::string_view(remote).substr(0, colon));
            if (!peer || std::strtol(remote.c_str() + colon + 1, nullptr, 16) != port) continue;
            if (*peer == (peer->size() == 4 ? v4 : v6)) return true;
        }
    }
    if (!readable) return std::nullopt;
    return false;
}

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
