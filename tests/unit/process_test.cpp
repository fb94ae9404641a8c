// Child processes: start without a shell and with the three standard
// streams only, a failed exec is a failed start, poll collects once from any
// thread, the reaper collects every child by itself, signals never reach a
// reaped id nor a process that took it, and the process tree is read from
// /proc.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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

TEST(ProcessInfo, DescendantsOfARealTree) {
    // A shell whose child is a shell whose child sleeps.
    auto top = ChildProcess::start({"sh", "-c", "sh -c 'sleep 30 & wait' & wait"});
    std::vector<pid_t> tree;
    // Until the inner shell's child has become sleep: between its fork and
    // its exec it still shows the shell's command line.
    auto grown = [&] { return tree.size() >= 2 && commandLineOf(tree[1]).find("sleep 30") != std::string::npos; };
    for (int i = 0; i < 100 && !grown(); ++i) {
        std::this_thread::sleep_for(20ms);
        tree = descendants(top->pid());
    }
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_NE(commandLineOf(tree[1]).find("sleep 30"), std::string::npos);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) sendSignal(*it, SIGKILL);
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

        // Within about a second, and nobody polled.
        EXPECT_TRUE(waitFor(1500ms, [&] { return quick->collected(); }));
        EXPECT_EQ(stateOf(quick->pid()), 0);
        EXPECT_EQ(quick->poll(), 5);
        EXPECT_TRUE(waitFor(1500ms, [&] { return stateOf(dropped) == 0; })) << "a dropped child stayed a zombie";
        for (auto& c : killed) {
            EXPECT_TRUE(waitFor(1500ms, [&] { return c->collected(); }));
            EXPECT_EQ(stateOf(c->pid()), 0);
            EXPECT_EQ(c->poll(), -SIGKILL);
        }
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
        ASSERT_TRUE(waitFor(3000ms, [&] { return (tree = shell->descendants()).size() == 1; }));
        pid_t descendant = tree[0].pid();
        EXPECT_TRUE(tree[0].running());
        ::kill(descendant, SIGKILL);
        ASSERT_TRUE(waitFor(3000ms, [&] { return stateOf(descendant) == 0; }));  // reaped by the shell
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
        auto top = ChildProcess::start({"sh", "-c", "sh -c 'sleep 30 & wait' & wait"});
        std::vector<ProcessRef> tree;
        ASSERT_TRUE(waitFor(3000ms, [&] { return (tree = top->descendants()).size() == 2; }));
        EXPECT_TRUE(top->signalTree(SIGKILL));
        EXPECT_EQ(top->wait(), -SIGKILL);
        for (auto& p : tree) EXPECT_TRUE(waitFor(2000ms, [&] { return !p.running(); })) << p.pid();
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

TEST(ServiceThread, EndedThreadsLeaveTheListingAndGiveBackTheirBody) {
    const int before = ServiceThread::liveCount();
    auto held = std::make_shared<int>(0);
    std::vector<std::shared_ptr<ServiceThread>> threads;
    for (int i = 0; i < 50; ++i) {
        threads.push_back(ServiceThread::create("JoinGroup", [held] {}));
        threads.back()->start();
    }
    auto waiting = ServiceThread::create("waiting", [] {});
    ASSERT_TRUE(waitFor(3000ms, [&] { return ServiceThread::liveCount() == before; }));
    // Kept by its owners, each ended thread no longer holds what its body held.
    EXPECT_TRUE(waitFor(3000ms, [&] { return held.use_count() == 1; }));
    for (auto& t : threads) EXPECT_EQ(t->state(), "stopped");
    // A thread not yet started stays listed once it starts.
    std::atomic<bool> release{false};
    auto later = ServiceThread::create("later", [&] {
        while (!release) std::this_thread::sleep_for(10ms);
    });
    later->start();
    EXPECT_EQ(ServiceThread::liveCount(), before + 1);
    release = true;
    EXPECT_TRUE(waitFor(3000ms, [&] { return ServiceThread::liveCount() == before; }));
    EXPECT_EQ(waiting->state(), "initial");
}
