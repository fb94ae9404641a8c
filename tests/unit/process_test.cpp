// Child processes: start without a shell, a failed exec is a failed start,
// poll collects once from any thread, kill never signals a reaped id, and
// the process tree is read from /proc.
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/record.hpp"
#include "support.hpp"

using namespace pelk::vum::dak::platform;
using namespace std::chrono_literals;
using vumdak::test::readFile;
using vumdak::test::TempDir;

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
    for (int i = 0; i < 100 && tree.size() < 2; ++i) {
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
