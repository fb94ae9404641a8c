// The zombie report in a pid namespace of its own, where the listing shows
// only the test's processes: its messages, and the walk that unregisters the
// children that have ended without signalling anybody.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "pelk/vum/dak/childControl/childControl.hpp"
#include "pelk/vum/dak/monitoring/monitoring.hpp"
#include "support.hpp"

using namespace pelk::vum::dak;
using namespace std::chrono_literals;
using vumdak::test::CapturedLog;
using vumdak::test::waitFor;

namespace {

sharedState::Pipe registered(const std::vector<std::string>& args) {
    auto child = platform::ChildProcess::start(args);
    sharedState::state().pipes.append(child);
    return child;
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

TEST(ZombieReport, ZombieFreeAndZombiesListed) {
    vumdak::test::inSandbox([] {
        sharedState::state().pipes.clear();
        CapturedLog none;
        monitoring::monitoringZombiesPass(none.logger());
        EXPECT_EQ(none.lines(), std::vector<std::string>{"You are zombie-free!"});

        // A zombie of the test's own, and a process whose command line holds
        // a blank and a capital Z: both lines are listed, in one message.
        pid_t zombie = ::fork();
        if (zombie == 0) ::_exit(0);
        auto named = platform::ChildProcess::start({"sh", "-c", "sleep 30", "sh", " Zulu"});
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            return vumdak::test::readFile("/proc/" + std::to_string(zombie) + "/stat").find(") Z ") !=
                   std::string::npos;
        }));
        CapturedLog some;
        monitoring::monitoringZombiesPass(some.logger());
        auto lines = some.lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "You have zombies!");
        EXPECT_NE(lines[1].find("<defunct>"), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find(" Zulu"), std::string::npos) << lines[2];
        EXPECT_FALSE(contains(lines, "grep"));

        ::waitpid(zombie, nullptr, 0);
        named->kill();
        named->wait();
    });
}

TEST(ZombieReport, TheWalkUnregistersEndedChildrenAndSignalsNobody) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir;
        vumdak::test::ScopedCwd cwd(dir.path());  // stop-all removes files named after the outputs
        sharedState::state().pipes.clear();
        auto running = registered({"sh", "-c", "sleep 30", "out.ts"});
        auto ended = registered({"sh", "-c", "exit 0", "rtmp://user:secret@127.0.0.1:1915/c/a"});
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return ended->collected(); }));
        // The ended child's id, collected, now belongs to another process.
        std::ofstream("/proc/sys/kernel/ns_last_pid") << ended->pid() - 1;
        auto heir = platform::ChildProcess::start({"sleep", "30"});
        ASSERT_EQ(heir->pid(), ended->pid());

        CapturedLog log;
        monitoring::monitoringZombiesPass(log.logger());
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"You are zombie-free!", "Matando:",
                                            "PID: " + std::to_string(ended->pid()) +
                                                ", args: sh -c exit 0 rtmp://user:***@127.0.0.1:1915/c/a"}));
        EXPECT_EQ(sharedState::state().pipes.snapshot(), std::vector<sharedState::Pipe>{running});
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(heir->poll());
        EXPECT_FALSE(running->poll());

        // After a stop of every child none of them is left a zombie, and the
        // next walk unregisters them all.
        for (int i = 0; i < 4; ++i) registered({"sh", "-c", "sleep 30", "out" + std::to_string(i) + ".ts"});
        childControl::ffmpegStopAll(log.logger());
        auto stopped = sharedState::state().pipes.snapshot();
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            for (const auto& c : stopped)
                if (!c->collected()) return false;
            return true;
        }));
        CapturedLog after;
        monitoring::monitoringZombiesPass(after.logger());
        auto lines = after.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "You are zombie-free!");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Matando:"), 5);
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);

        heir->kill();
        heir->wait();
    });
}

}  // namespace
