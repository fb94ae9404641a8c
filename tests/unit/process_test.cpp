// Child processes: start without a shell and with the three standard
// streams only (the service keeps only its own end of each pipe), a failed
// exec is a failed start, poll collects once from any thread, the reaper
// collects every child by itself as it exits and sleeps while none does,
// signals never reach a reaped id nor a process that took it, and the process
// tree is read from /proc.
#include "platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "channel_fixture.hpp"
#include "platform/record.hpp"
#include "platform/threads.hpp"
#include "support.hpp"

using namespace pelk::vum::dak::platform;
using namespace std::chrono_literals;
using vumdak::test::readFile;
using vumdak::test::TempDir;
using vumdak::test::waitFor;

namespace {

// The process state letter from /proc (Z: a zombie), or 0 when it is gone.
char stateOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The descriptors that the stand-in ffmpeg found open at its start.
Json fdsOfFakeChild(const std::string& folder, StartOptions options) {
    options.args = {VUMDAK_FAKE_DIR "/ffmpeg", "-i", "x", "y"};
    options.env = {{"FAKE_FFMPEG_DIR", folder}, {"FAKE_FFMPEG_EXIT", "0"}};
    auto child = ChildProcess::start(options);
    EXPECT_EQ(child->wait(), 0);
    return Json::parse(readFile(folder + "/" + std::to_string(child->pid()) + ".json")).at("fds");
}

// Makes the next process of this pid namespace take the id `pid` (root, in a
// pid namespace of our own).
void nextPidIs(pid_t pid) { std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1; }

// Whether this kernel has pidfds (Linux 5.3 and later).
bool pidfdsAvailable() {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// What a descriptor of this process points at ("pipe:[1234]" for a pipe).
std::string targetOf(const std::string& fdPath) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fdPath, ec);
    return ec ? std::string() : target.string();
}

// The descriptors of this process that point at target.
int holders(const std::string& target) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += targetOf(e.path()) == target;
    return n;
}

int openDescriptors() {
    auto fds = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<int>(std::distance(begin(fds), end(fds)));
}

// The id of this process's thread of that name; 0 when there is none.
pid_t threadNamed(const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        if (readFile(e.path() / "comm") == name + "\n") return std::stoi(e.path().filename());
    return 0;
}

// How often the thread has gone to sleep of its own accord.
long voluntarySwitches(pid_t tid) {
    std::istringstream status(readFile("/proc/self/task/" + std::to_string(tid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

}  // namespace

TEST(ChildProcess, MissingProgramIsAFailedStart) {
    EXPECT_THROW(ChildProcess::start({"no-such-program-vumdak"}), Error);
    EXPECT_THROW(ChildProcess::start({"/no/such/program"}), Error);
    StartOptions o;
    o.args = {"true"};
    o.cwd = "/no/such/folder";
    EXPECT_THROW(ChildProcess::start(o), Error);
}

TEST(ChildProcess, ArgumentsEnvironmentFolderAndRedirections) {
    TempDir dir;
    StartOptions o;
    o.args = {"sh", "-c", "printf '%s|%s|%s' \"$1\" \"$VUMDAK_X\" \"$(pwd)\"; echo err >&2", "sh", "a b; rm -rf /"};
    o.cwd = dir.path();
    o.env = {{"VUMDAK_X", "y"}};
    o.out = Redirect::file(dir / "out.txt", false);
    o.errToOut = true;
    auto child = ChildProcess::start(o);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(readFile(dir / "out.txt"), "a b; rm -rf /|y|" + dir.path() + "err\n");
    EXPECT_EQ(child->args()[4], "a b; rm -rf /");

    StartOptions p;
    p.args = {"cat"};
    p.in = Redirect::pipe();
    p.out = Redirect::pipe();
    auto cat = ChildProcess::start(p);
    writeAll(cat->stdinFd(), "hello");
    cat->closeStdin();
    char buf[16] = {};
    EXPECT_EQ(::read(cat->stdoutFd(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(cat->wait(), 0);
}

TEST(ChildProcess, PollCollectsOnceAndKillSparesReapedIds) {
    auto child = ChildProcess::start({"sleep", "30"});
    EXPECT_FALSE(child->poll().has_value());  // does not block
    EXPECT_TRUE(processExists(child->pid()));
    child->kill();
    EXPECT_EQ(child->wait(), -SIGKILL);
    EXPECT_TRUE(child->collected());
    EXPECT_FALSE(child->signal(SIGKILL));  // the id may belong to someone else now
    EXPECT_EQ(child->poll(), -SIGKILL);

    auto quick = ChildProcess::start({"sh", "-c", "exit 3"});
    // Many threads polling at once collect the status once and all see it.
    std::atomic<int> seen{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 8; ++i)
        pollers.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                if (auto s = quick->poll()) {
                    if (*s == 3) ++seen;
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    for (auto& t : pollers) t.join();
    EXPECT_EQ(seen.load(), 8);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(quick->pid())));  // no zombie left
}

TEST(ChildProcess, KillRacingPollNeverMisfires) {
    for (int i = 0; i < 20; ++i) {
        auto child = ChildProcess::start({"sh", "-c", "exit 0"});
        std::thread poller([&] {
            while (!child->poll()) std::this_thread::yield();
        });
        std::thread killer([&] {
            for (int k = 0; k < 100; ++k) child->kill();
        });
        poller.join();
        killer.join();
        EXPECT_TRUE(child->collected());
        EXPECT_FALSE(child->signal(SIGKILL));
    }
}

TEST(ChildProcess, AWaitSleepsUntilTheChildEndsOrItsBound) {
    if (!pidfdsAvailable()) GTEST_SKIP() << "without pidfds the reaper looks every 200 ms";
    using Clock = std::chrono::steady_clock;
    // A wait with no bound and one with a long bound, on children that run
    // on: both sleep until the reaper tells of the end. A wait that looked
    // every 100 ms would go to sleep some twenty times in the window.
    auto child = ChildProcess::start({"sleep", "600"});
    auto other = ChildProcess::start({"sleep", "600"});
    struct Waiter {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> returned{false};
        std::optional<int> status;
        std::thread thread;
    } unbounded, bounded;
    unbounded.thread = std::thread([&] {
        unbounded.tid = static_cast<pid_t>(::gettid());
        unbounded.status = child->wait();
        unbounded.returned = true;
    });
    bounded.thread = std::thread([&] {
        bounded.tid = static_cast<pid_t>(::gettid());
        bounded.status = other->waitFor(10min);
        bounded.returned = true;
    });
    auto asleep = [](const Waiter& w) {
        return w.tid &&
               readFile("/proc/self/task/" + std::to_string(w.tid) + "/stat").find(") S ") != std::string::npos;
    };
    EXPECT_TRUE(waitFor(60000ms, [&] { return asleep(unbounded) && asleep(bounded); }));
    const long before[] = {voluntarySwitches(unbounded.tid), voluntarySwitches(bounded.tid)};
    std::this_thread::sleep_for(2s);
    const long woken[] = {voluntarySwitches(unbounded.tid) - before[0], voluntarySwitches(bounded.tid) - before[1]};
    EXPECT_LE(woken[0], 1) << "a wait without a bound woke " << woken[0] << " times in 2 s";
    EXPECT_LE(woken[1], 1) << "a wait with a bound woke " << woken[1] << " times in 2 s";
    EXPECT_FALSE(unbounded.returned);
    EXPECT_FALSE(bounded.returned);

    // The end of the child ends each wait at once, long before any bound.
    for (auto [w, c] : {std::pair{&unbounded, child}, std::pair{&bounded, other}}) {
        const auto killed = Clock::now();
        c->kill();
        EXPECT_TRUE(waitFor(60000ms, [&] { return w->returned.load(); }));
        EXPECT_LT(Clock::now() - killed, 10s);
        w->thread.join();
        EXPECT_EQ(w->status, -SIGKILL);
    }

    // At its bound a wait returns no value, without having looked meanwhile.
    auto running = ChildProcess::start({"sleep", "600"});
    const pid_t self = static_cast<pid_t>(::gettid());
    const long switches = voluntarySwitches(self);
    const auto began = Clock::now();
    EXPECT_FALSE(running->waitFor(1500ms));
    const auto took = Clock::now() - began;
    EXPECT_LE(voluntarySwitches(self) - switches, 2);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 1500ms + 10s);
    running->kill();
    EXPECT_EQ(running->wait(), -SIGKILL);
}

TEST(ChildProcess, AWaitOnACollectedChildReturnsAtOnce) {
    // Its end was told before the wait began: nothing will wake a wait that
    // sleeps before it looks, until its bound.
    auto child = ChildProcess::start({"sh", "-c", "exit 4"});
    ASSERT_TRUE(waitFor(60000ms, [&] { return child->collected(); }));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(child->waitFor(10s), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(ProcessInfo, DescendantsOfARealTree) {
    // A shell whose child is a shell whose child sleeps.
    auto top = ChildProcess::start({"sh", "-c", "sh -c 'sleep 30 & wait' & wait"});
    std::vector<pid_t> tree;
    // Until the inner shell's child has become sleep: between its fork and
    // its exec it still shows the shell's command line.
    waitFor(vumdak::test::kChildWait, [&] {
        tree = descendants(top->pid());
        return tree.size() >= 2 && commandLineOf(tree[1]).find("sleep 30") != std::string::npos;
    });
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_NE(commandLineOf(tree[1]).find("sleep 30"), std::string::npos);
    // The inner shell first: killed from the leaf up, the shell would end by
    // itself once its child had, and could be collected before its signal.
    for (pid_t pid : tree) sendSignal(pid, SIGKILL);
    top->kill();
    top->wait();
    EXPECT_THROW(descendants(top->pid()), Error);
    EXPECT_THROW(sendSignal(top->pid(), SIGKILL), Error);
    EXPECT_GT(availableMemory(), 0);
}

TEST(RunShell, FixedCommandLines) {
    TempDir dir;
    EXPECT_EQ(runShell("echo one >> f.txt; echo two >> f.txt", dir.path()), 0);
    EXPECT_EQ(readFile(dir / "f.txt"), "one\ntwo\n");
    EXPECT_EQ(runShell("exit 4"), 4);
}

TEST(Reaper, CollectsEveryChildWithoutBeingAsked) {
    // In a pid namespace of its own: ids are not reused behind the test's back,
    // and the forked test process has a reaper of its own.
    vumdak::test::inSandbox([] {
        auto quick = ChildProcess::start({"sh", "-c", "exit 5"});
        pid_t dropped;
        {
            auto child = ChildProcess::start({"sleep", "0.2"});
            dropped = child->pid();
        }  // the handle is gone while the child runs
        std::vector<std::shared_ptr<ChildProcess>> killed;
        for (int i = 0; i < 5; ++i) killed.push_back(ChildProcess::start({"sleep", "30"}));
        for (auto& c : killed) c->kill();

        // Nobody polled: the reaper collected them all.
        EXPECT_TRUE(waitFor(60000ms, [&] { return quick->collected(); }));
        EXPECT_EQ(stateOf(quick->pid()), 0);
        EXPECT_EQ(quick->poll(), 5);
        EXPECT_TRUE(waitFor(60000ms, [&] { return stateOf(dropped) == 0; })) << "a dropped child stayed a zombie";
        for (auto& c : killed) {
            EXPECT_TRUE(waitFor(60000ms, [&] { return c->collected(); }));
            EXPECT_EQ(stateOf(c->pid()), 0);
            EXPECT_EQ(c->poll(), -SIGKILL);
        }
    });
}

TEST(Reaper, WakesAtTheExitOfAChild) {
    if (!pidfdsAvailable()) GTEST_SKIP() << "without pidfds the reaper looks every 200 ms";
    vumdak::test::inSandbox([] {
        using Clock = std::chrono::steady_clock;
        // From the moment the ended child is seen waiting for its parent to
        // its collection, which nobody asks for: the reaper sleeps until a
        // child's exit wakes it, so a child whose exit cannot wake it is
        // never collected.
        std::vector<Clock::duration> delays;
        for (int i = 0; i < 7; ++i) {
            StartOptions o;
            o.args = {"cat"};
            o.in = Redirect::pipe();
            o.out = Redirect::null();
            auto child = ChildProcess::start(o);
            child->closeStdin();
            std::optional<Clock::time_point> ended;
            const auto bound = Clock::now() + 60s;
            while (!child->collected() && Clock::now() < bound) {
                if (!ended && stateOf(child->pid()) == 'Z') ended = Clock::now();
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(child->collected()) << "an ended child was not collected within a minute";
            delays.push_back(ended ? Clock::now() - *ended : Clock::duration::zero());
        }
        // Well within the 200 ms of the fallback for children without a
        // pidfd, for most of them even on a loaded machine.
        std::sort(delays.begin(), delays.end());
        EXPECT_LT(delays[delays.size() / 2], 100ms)
            << std::chrono::duration_cast<std::chrono::milliseconds>(delays[delays.size() / 2]).count() << " ms";
    });
}

TEST(Reaper, SleepsWhileNoChildEnds) {
    if (!pidfdsAvailable()) GTEST_SKIP() << "without pidfds the reaper looks every 200 ms";
    vumdak::test::inSandbox([] {
        auto child = ChildProcess::start({"sleep", "60"});
        pid_t reaper = 0;
        ASSERT_TRUE(waitFor(60000ms, [&] { return (reaper = threadNamed("reaper")) != 0; }));
        // A window in which nothing happens: a reaper on a timer would wake
        // about once a second, and one on its children's pidfds not at all
        // (the one allowed switch is its first sleep, if it had not begun it).
        const long before = voluntarySwitches(reaper);
        std::this_thread::sleep_for(4s);
        const long woken = voluntarySwitches(reaper) - before;
        EXPECT_LE(woken, 1) << "the reaper woke " << woken << " times in 4 idle seconds";
        EXPECT_FALSE(child->collected());
        child->kill();
        EXPECT_EQ(child->wait(), -SIGKILL);
    });
}

TEST(Reaper, ChildrenCollectedByTheirHandleWhileTheReaperGoesRound) {
    // A channel restarted again and again: its running child is killed and
    // waited for by its handle while the reaper, woken by another child's
    // exit, goes over every child it watches. Each status is the child's
    // own, and nothing is left behind.
    vumdak::test::inSandbox([] {
        for (int k = 0; k < 20; ++k) {
            auto running = ChildProcess::start({"sleep", "30"});
            auto quick = ChildProcess::start({"sh", "-c", "exit 3"});
            ASSERT_TRUE(waitFor(60000ms, [&] { return quick->collected(); }));
            EXPECT_EQ(quick->poll(), 3);
            // Collected here, as soon as it has ended, mostly before the
            // reaper's own look.
            running->kill();
            std::optional<int> status;
            while (!(status = running->poll())) std::this_thread::yield();
            EXPECT_EQ(status, -SIGKILL);
        }
        EXPECT_TRUE(waitFor(60000ms, [] { return descendants(::getpid()).empty(); }));
    });
}

TEST(Reaper, LeavesAloneTheChildrenWaitedForByTheirId) {
    vumdak::test::inSandbox([] {
        pid_t own = ::fork();
        if (own == 0) ::_exit(7);
        // Children of the kit start and end meanwhile; the reaper collects
        // them and never the other one.
        for (int i = 0; i < 3; ++i) ChildProcess::start({"true"})->wait();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(stateOf(own), 'Z');
        int status = 0;
        ASSERT_EQ(::waitpid(own, &status, 0), own);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_EQ(runShell("exit 3"), 3);
    });
}

TEST(Reaper, SignalsNeverReachAProcessThatTookAReapedId) {
    vumdak::test::inSandbox([] {
        // The child's own id, collected and given to another process.
        auto child = ChildProcess::start({"sleep", "30"});
        pid_t id = child->pid();
        child->kill();
        child->wait();
        nextPidIs(id);
        auto heir = ChildProcess::start({"sleep", "30"});
        ASSERT_EQ(heir->pid(), id);
        EXPECT_FALSE(child->signal(SIGKILL));
        EXPECT_FALSE(child->signalTree(SIGKILL));
        EXPECT_THROW(child->descendants(), Error);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(heir->poll());

        if (!pidfdsAvailable()) {
            heir->signalTree(SIGKILL);
            GTEST_SKIP() << "without pidfds a descendant can only be signalled by its id";
        }
        // A descendant held, ended and reaped by its own parent, its id given
        // to another process: the held reference does not reach the newcomer.
        auto shell = ChildProcess::start({"sh", "-c", "sleep 30 & wait; sleep 30"});
        std::vector<ProcessRef> tree;
        ASSERT_TRUE(waitFor(60000ms, [&] { return (tree = shell->descendants()).size() == 1; }));
        pid_t descendant = tree[0].pid();
        EXPECT_TRUE(tree[0].running());
        ::kill(descendant, SIGKILL);
        ASSERT_TRUE(waitFor(60000ms, [&] { return stateOf(descendant) == 0; }));  // reaped by the shell
        EXPECT_FALSE(tree[0].running());
        nextPidIs(descendant);
        auto other = ChildProcess::start({"sleep", "30"});
        ASSERT_EQ(other->pid(), descendant);
        EXPECT_FALSE(tree[0].signal(SIGKILL));
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(other->poll());

        for (auto& c : {heir, shell, other}) {
            EXPECT_TRUE(c->signalTree(SIGKILL));
            c->wait();
        }
    });
}

TEST(ProcessInfo, SignalTreeReachesEveryDescendantThenTheChild) {
    vumdak::test::inSandbox([] {
        // The top shell outlives its children, so that its own end is the
        // signal's and not its last child's.
        auto top = ChildProcess::start({"sh", "-c", "sh -c 'sleep 30 & wait' & wait; exec sleep 30"});
        std::vector<ProcessRef> tree;
        ASSERT_TRUE(waitFor(60000ms, [&] { return (tree = top->descendants()).size() == 2; }));
        EXPECT_TRUE(top->signalTree(SIGKILL));
        EXPECT_EQ(top->wait(), -SIGKILL);
        for (auto& p : tree) EXPECT_TRUE(waitFor(60000ms, [&] { return !p.running(); })) << p.pid();
        EXPECT_FALSE(top->signalTree(SIGKILL));
    });
}

TEST(ChildProcess, OnlyTheThreeStandardStreams) {
    TempDir dir;
    // What a server holds: a listening socket, an accepted connection and a
    // file, all without close-on-exec, as a library may leave them.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    int file = ::open((dir / "held.txt").c_str(), O_WRONLY | O_CREAT, 0600);

    StartOptions piped;
    piped.in = Redirect::pipe();
    piped.out = Redirect::file(dir / "out.txt");
    piped.err = Redirect::null();
    for (const auto& options : {StartOptions{}, piped}) {
        Json fds = fdsOfFakeChild(dir.path(), options);
        std::vector<std::string> names;
        for (const auto& [fd, target] : fds.items()) names.push_back(fd);
        EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"})) << fds.dump();
    }
    for (int fd : {listener, client, accepted, file}) ::close(fd);

    // A standard stream that the service has closed is given to the child
    // all the same, when its redirection happens to get that very number.
    vumdak::test::inSandbox([&] {
        vumdak::test::writeFile(dir / "in.txt", "input");
        ::close(0);
        StartOptions fromFile;
        fromFile.in = Redirect::file(dir / "in.txt");
        Json fds = fdsOfFakeChild(dir.path(), fromFile);
        EXPECT_EQ(fds.value("0", ""), dir / "in.txt") << fds.dump();
    });
}

TEST(ChildProcess, TheServiceKeepsOnlyItsOwnEndOfEachPipe) {
    vumdak::test::inSandbox([] {
        ChildProcess::start({"true"})->wait();  // the reaper's own descriptors are made
        const int before = openDescriptors();
        StartOptions o;
        o.args = {"cat"};
        o.in = Redirect::pipe();
        o.out = Redirect::pipe();
        o.err = Redirect::pipe();
        auto child = ChildProcess::start(o);
        // The child's ends are the child's: a read end of its input kept
        // here would keep it from ever seeing the end of its input.
        std::vector<std::string> pipes;
        for (int fd : {child->stdinFd(), child->stdoutFd(), child->stderrFd()}) {
            pipes.push_back(targetOf("/proc/self/fd/" + std::to_string(fd)));
            EXPECT_EQ(pipes.back().rfind("pipe:", 0), 0u) << pipes.back();
            EXPECT_EQ(holders(pipes.back()), 1) << pipes.back();
        }
        child->closeStdin();
        EXPECT_EQ(child->wait(), 0);
        child.reset();
        for (const auto& p : pipes) EXPECT_EQ(holders(p), 0) << p;
        EXPECT_EQ(openDescriptors(), before);
    });
}

TEST(ServiceThread, EndedThreadsLeaveTheListingAndGiveBackTheirBody) {
    const int before = ServiceThread::liveCount();
    auto held = std::make_shared<int>(0);
    std::vector<std::shared_ptr<ServiceThread>> threads;
    for (int i = 0; i < 50; ++i) {
        threads.push_back(ServiceThread::create("JoinGroup", [held] {}));
        threads.back()->start();
    }
    auto waiting = ServiceThread::create("waiting", [] {});
    ASSERT_TRUE(waitFor(60000ms, [&] { return ServiceThread::liveCount() == before; }));
    // Kept by its owners, each ended thread no longer holds what its body held.
    EXPECT_TRUE(waitFor(60000ms, [&] { return held.use_count() == 1; }));
    for (auto& t : threads) EXPECT_EQ(t->state(), "stopped");
    // A thread not yet started stays listed once it starts.
    std::atomic<bool> release{false};
    auto later = ServiceThread::create("later", [&] {
        while (!release) std::this_thread::sleep_for(10ms);
    });
    later->start();
    EXPECT_EQ(ServiceThread::liveCount(), before + 1);
    release = true;
    EXPECT_TRUE(waitFor(60000ms, [&] { return ServiceThread::liveCount() == before; }));
    EXPECT_EQ(waiting->state(), "initial");
}

TEST(ServiceThread, AProgramEndsWhileItsThreadsAreEnding) {
    // Each round is a program of its own (a forked copy of this one) that
    // lets its service threads go and ends at once: the threads finish, some
    // by a failure that goes to the service log, some taking the record lock
    // as most of the service's threads do, while the exit takes down the
    // program's statics. What a thread touches at its end outlives the exit,
    // so every round ends by its exit and none by a crash.
    ASSERT_TRUE(waitFor(60000ms, [] { return ServiceThread::liveCount() == 0; }));
    TempDir dir;
    // A fault shows in a few rounds of a hundred, where a thread happens to
    // meet what the exit has destroyed. On a loaded machine a round takes
    // seconds: past the minute no further round begins, once 30 have run.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer pauses a second in every exit.
    constexpr int rounds = 10;
#elif defined(__SANITIZE_ADDRESS__)
    // So does the leak check.
    constexpr int rounds = 60;
#else
    constexpr int rounds = 150;
#endif
    const auto minute = std::chrono::steady_clock::now() + 60s;
    int ran = 0;
    constexpr int threads = 12;
    std::vector<int> crashes;
    for (; ran < rounds && (ran < 30 || std::chrono::steady_clock::now() < minute); ++ran) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A round that hangs ends by this alarm and counts as failed.
            ::alarm(120);
            // The failures' lines on standard error are of no interest here.
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 2);
            Logger& service = Logger::get(serviceLoggerName);
            service.addHandler(std::make_shared<RotatingFileHandler>(dir / "service.log", 0));
            Logger::installDefaultHandler(dir / "default.log");
            // Nothing for the exit to destroy: the threads use them to the end.
            static std::atomic<bool> go{false};
            static std::atomic<int> ready{0};
            std::vector<std::shared_ptr<ServiceThread>> ending;
            for (int i = 0; i < threads; ++i) {
                ending.push_back(ServiceThread::create("ending" + std::to_string(i), [i] {
                    const bool records = i % 3 == 0;
                    if (records) locked([] {});
                    if (++ready == threads) ready.notify_one();
                    go.wait(false);
                    // Their ends spread over the time the exit takes. Those
                    // that take the record lock take it all along, and for
                    // longer: the exit destroys what was made last, as the
                    // lock is here, first, yet only after a while.
                    const auto spread = std::chrono::microseconds(records ? 100 * i : 5 * i);
                    const auto until = std::chrono::steady_clock::now() + spread;
                    do {
                        if (records) locked([] {});
                    } while (std::chrono::steady_clock::now() < until);
                    if (i % 2) throw Error("ended with the program");
                }));
                ending.back()->start();
            }
            for (int n; (n = ready.load()) < threads;) ready.wait(n);
            go = true;
            go.notify_all();
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            crashes.push_back(WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status));
    }
    EXPECT_TRUE(crashes.empty()) << crashes.size() << " of " << ran
                                 << " programs did not end by their exit; the first: " << crashes.front();
}

TEST(ChildProcess, EndingItsConnectionsEndsAReadThatBlocksThere) {
    if (!vumdak::test::childSocketsReachable()) GTEST_SKIP() << "pidfd_getfd is refused here";
    vumdak::test::inNetns([] {
        // A peer that accepts and then sends nothing, as a media server
        // whose publisher has gone.
        vumdak::test::Listener listener(0);
        ASSERT_TRUE(listener.ok());
        const int server = listener.fd();
        const std::string port = std::to_string(listener.port());

        // A reader blocked on that connection, with a UDP socket beside it.
        auto reader = ChildProcess::start(
            {"bash", "-c",
             "exec 3<>/dev/tcp/127.0.0.1/" + port + "; exec 4<>/dev/udp/127.0.0.1/9; cat <&3; echo ended"});
        int peer = ::accept(server, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            return std::filesystem::exists("/proc/" + std::to_string(reader->pid()) + "/fd/4");
        }));
        EXPECT_FALSE(reader->waitFor(200ms)) << "the reader ended before its connection did";

        // Only the TCP connection is ended; the reader sees its end at once,
        // and so does the peer.
        EXPECT_EQ(reader->endConnections(), 1);
        EXPECT_TRUE(reader->waitFor(vumdak::test::kChildWait));
        char byte;
        EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
        // Once it has ended there is nothing left to end.
        EXPECT_EQ(reader->endConnections(), 0);
        ::close(peer);
    });
}

// Whether a child holds a connection to a peer is read from the kernel's
// tables: only an established connection of the child's own, to that
// address and port, counts; none once it has ended.
TEST(ChildProcess, TellsWhetherItHoldsAConnectionToAPeer) {
    vumdak::test::inNetns([] {
        vumdak::test::Listener listener(0), other(0);
        ASSERT_TRUE(listener.ok() && other.ok());
        const int port = listener.port();
        // Not connected yet: only a UDP socket "to" that very port.
        StartOptions o;
        o.args = {"bash", "-c",
                  "exec 4<>/dev/udp/127.0.0.1/" + std::to_string(port) + "; read -r _; exec 3<>/dev/tcp/127.0.0.1/" +
                      std::to_string(port) + "; exec sleep 60"};
        o.in = Redirect::pipe();
        auto child = ChildProcess::start(o);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            return std::filesystem::exists("/proc/" + std::to_string(child->pid()) + "/fd/4");
        }));
        EXPECT_EQ(child->connectedTo("127.0.0.1", port), false);
        ASSERT_EQ(::write(child->stdinFd(), "go\n", 3), 3);
        EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return child->connectedTo("127.0.0.1", port) == true; }));
        EXPECT_EQ(child->connectedTo("127.0.0.1", other.port()), false);
        EXPECT_EQ(child->connectedTo("127.0.0.2", port), false);
        EXPECT_EQ(child->connectedTo("::ffff:127.0.0.1", port), false) << "an IPv4 socket is no IPv6 one";
        EXPECT_EQ(child->connectedTo("localhost", port), std::nullopt) << "not a numeric address";
        child->kill();
        child->wait();
        EXPECT_EQ(child->connectedTo("127.0.0.1", port), false);
    });
}

// A service started as a background job of a script ignores SIGINT, and a
// thread may block signals while it starts a child: the child gets neither.
// What waits for a child's exit is told once, after its status is
// collected, outside the handle's lock (it may poll the child), whoever
// collects it: the reaper, or a poll that comes first; one that asks after
// the exit is told too, in the reaper's thread and never in its own (it may
// hold a lock that the callback takes).
TEST(ChildProcess, WhatWaitsForItsExitIsToldOnceAfterItIsCollected) {
    for (const bool polled : {false, true}) {
        SCOPED_TRACE(polled ? "collected by a poll" : "collected by the reaper");
        // An input of its own, which never ends: the test's standard input
        // may be /dev/null.
        StartOptions o;
        o.args = {"sh", "-c", "read line"};
        o.in = Redirect::pipe();
        auto child = ChildProcess::start(o);
        std::atomic<int> told{0};
        std::atomic<bool> collectedWhenTold{false};
        child->onExit([&, raw = child.get()] {
            collectedWhenTold = raw->poll().has_value();  // the handle's lock is free
            ++told;
        });
        EXPECT_EQ(told.load(), 0);
        child->kill();
        if (polled)
            while (!child->poll()) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return told.load() > 0; }));
        EXPECT_TRUE(collectedWhenTold.load());
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(told.load(), 1);
        // Registered once the exit was told: it runs in the reaper's
        // thread all the same, never in the caller's, which may hold a lock
        // that the callback takes.
        std::atomic<bool> late{false};
        std::atomic<bool> lateHere{false};
        child->onExit([&, caller = std::this_thread::get_id()] {
            lateHere = std::this_thread::get_id() == caller;
            late = true;
        });
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return late.load(); }));
        EXPECT_FALSE(lateHere.load()) << "the callback ran in the registering thread";
    }
}

// Whether the service may take its children's descriptors, as the hand-over
// of a recording does, is told as the system answers a child.
// Run again under a filter that refuses the call, this test tells it too.
TEST(ChildProcess, TellsWhetherItsChildrensDescriptorsAreOutOfReach) {
    const auto why = ChildProcess::descriptorsOutOfReach();
    if (std::getenv("VUMDAK_UNDER_REFUSAL")) {
        EXPECT_EQ(why.value_or(""), "pidfd_getfd: Operation not permitted");
        return;
    }
    EXPECT_EQ(!why.has_value(), vumdak::test::childSocketsReachable()) << why.value_or("");
    StartOptions o;
    o.args = {VUMDAK_FAKE_DIR "/refuse-getfd", std::filesystem::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=ChildProcess.TellsWhetherItsChildrensDescriptorsAreOutOfReach"};
    o.env = {{"VUMDAK_UNDER_REFUSAL", "1"}};
    o.out = Redirect::null();
    EXPECT_EQ(ChildProcess::start(o)->wait(), 0);
}

TEST(ChildProcess, StartsWithEverySignalAtItsDefaultAndNoneBlocked) {
    auto mask = [](pid_t pid, const std::string& field) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with(field + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        return std::string("missing");
    };
    const int ignored[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1};
    struct sigaction before[5];
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int k = 0; k < 5; ++k) ASSERT_EQ(::sigaction(ignored[k], &ignore, &before[k]), 0);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGALRM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    auto child = ChildProcess::start({"sleep", "60"});
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    for (int k = 0; k < 5; ++k) ::sigaction(ignored[k], &before[k], nullptr);

    ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return commandLineOf(child->pid()) == "sleep 60"; }));
    // The C library keeps for itself the signals from 32 up to SIGRTMIN,
    // which no program can take through it, and leaves them ignored across
    // its spawn; every other one is at its default.
    unsigned long long reserved = 0;
    for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= 1ull << (sig - 1);
    EXPECT_EQ(std::stoull(mask(child->pid(), "SigIgn"), nullptr, 16) & ~reserved, 0u) << mask(child->pid(), "SigIgn");
    EXPECT_EQ(mask(child->pid(), "SigBlk"), "0000000000000000");
    // Its SIGINT is not lost: it ends by it.
    child->signal(SIGINT);
    EXPECT_EQ(child->waitFor(vumdak::test::kChildWait), -SIGINT);
}
