// Multicast membership threads on a real socket, in a network namespace of
// their own.
#include "pelk/vum/dak/sockets/sockets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::CapturedLog;
using vumdak::test::readFile;
using vumdak::test::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

// The group as /proc/net/igmp prints it.
std::string igmpForm(const char* group) {
    in_addr a{};
    ::inet_aton(group, &a);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", a.s_addr);
    return text;
}
bool held(const char* group) { return readFile("/proc/net/igmp").find(igmpForm(group)) != std::string::npos; }

// Whether a UDP socket is bound to the wildcard address and this port.
bool bound(long long port) {
    char local[32];
    std::snprintf(local, sizeof local, "00000000:%04llX ", port);
    return readFile("/proc/net/udp").find(local) != std::string::npos;
}

long long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

bool zombieOrGone(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST(Membership, HeldWhileTheChildRunsAndLeftAfterItsExit) {
    vumdak::test::inSandbox([] {
        sharedState::state().timeJoin = 1;
        auto before = sharedState::state().threadsJoins.size();
        CapturedLog log;
        // A child that ends by itself when told to (a file appears).
        vumdak::test::TempDir dir;
        const std::string go = dir / "go";
        auto child = platform::ChildProcess::start({"sh", "-c", "while [ ! -e " + go + " ]; do sleep 0.05; done"});
        sockets::joinGroup("239.1.2.3", "127.0.0.1", child, log.logger());
        EXPECT_EQ(sharedState::state().threadsJoins.size(), before + 1);

        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [] { return held("239.1.2.3"); }));
        // The first thread's port is the one above 55555 plus the threads before it.
        EXPECT_TRUE(bound(sockets::basePort + before + 1));

        // The line after the join and two passes' lines: the second interval
        // is one pass as this run makes them (a loaded machine stretches them).
        std::vector<Clock::time_point> seen;
        for (long long n = 1; n <= 3; ++n) {
            ASSERT_TRUE(
                waitFor(vumdak::test::kChildWait, [&] { return count(log.lines(), "Join Group: 239.1.2.3") >= n; }));
            seen.push_back(Clock::now());
        }
        const Clock::duration pass = std::max<Clock::duration>(seen[2] - seen[1], std::chrono::seconds(1));
        vumdak::test::writeFile(go, "");

        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return zombieOrGone(child->pid()); }));
        auto exited = Clock::now();
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [] { return !held("239.1.2.3"); }));
        // Left at the first pass after the exit; twice this run's pass for a margin.
        EXPECT_LE(Clock::now() - exited, 2 * pass + std::chrono::milliseconds(500))
            << "left later than a pass after the exit";
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return log.contains("Leave Group: 239.1.2.3"); }));
        EXPECT_TRUE(child->collected());
        EXPECT_FALSE(bound(sockets::basePort + before + 1));

        auto lines = log.lines();
        EXPECT_EQ(lines.front(), "Chamando thread Join Group: 239.1.2.3");
        EXPECT_GE(count(lines, "Join Group: 239.1.2.3"), 3);  // after the join, and once per pass
        EXPECT_EQ(lines.back(), "Leave Group: 239.1.2.3");
    });
}

TEST(Membership, ChildAlreadyGoneAndKilledChildren) {
    vumdak::test::inSandbox([] {
        sharedState::state().timeJoin = 1;
        CapturedLog log;
        auto gone = platform::ChildProcess::start({"true"});
        gone->wait();
        sockets::joinGroup("239.1.2.4", "127.0.0.1", gone, log.logger());
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return log.contains("Leave Group: 239.1.2.4"); }));
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Chamando thread Join Group: 239.1.2.4",
                                                         "Join Group: 239.1.2.4", "Leave Group: 239.1.2.4"}));

        // Two channel starts at the same moment: each thread has a port of its own.
        auto before = sharedState::state().threadsJoins.size();
        auto a = platform::ChildProcess::start({"sleep", "30"});
        auto b = platform::ChildProcess::start({"sleep", "30"});
        std::thread ta([&] { sockets::joinGroup("239.1.2.5", "127.0.0.1", a, log.logger()); });
        std::thread tb([&] { sockets::joinGroup("239.1.2.6", "127.0.0.1", b, log.logger()); });
        ta.join();
        tb.join();
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [] { return held("239.1.2.5") && held("239.1.2.6"); }));
        EXPECT_TRUE(bound(sockets::basePort + before + 1));
        EXPECT_TRUE(bound(sockets::basePort + before + 2));

        // A killed child: its group is left within timeJoin.
        a->kill();
        b->kill();
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [] { return !held("239.1.2.5") && !held("239.1.2.6"); }));
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            return log.contains("Leave Group: 239.1.2.5") && log.contains("Leave Group: 239.1.2.6");
        }));
    });
}

TEST(Membership, FailuresAreLoggedAndTheChildRunsOn) {
    vumdak::test::inSandbox([] {
        sharedState::state().timeJoin = 1;
        // The port the next thread takes is in use already.
        int busy = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(sockets::basePort + sharedState::state().threadsJoins.size() + 1));
        ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

        struct Case {
            const char* group;
            const char* iface;
        };
        const std::vector<Case> cases = {
            {"239.1.3.1", "127.0.0.1"},  // port taken
            {"not-an-ip", "127.0.0.1"},  // no address
            {"239.1.3.2", "10.9.8.7"},   // no such interface
            {"127.0.0.2", "127.0.0.1"},  // not a multicast group
        };
        auto child = platform::ChildProcess::start({"sleep", "30"});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.group);
            CapturedLog log;
            sockets::joinGroup(c.group, c.iface, child, log.logger());
            std::string prefix = std::string("ERRO: Join Group: ") + c.group + ": ";
            ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return log.lines().size() == 2; }));
            auto lines = log.lines();
            EXPECT_EQ(lines[0], std::string("Chamando thread Join Group: ") + c.group);
            EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
        }
        EXPECT_FALSE(child->poll());
        EXPECT_FALSE(held("239.1.3.1"));
        EXPECT_FALSE(held("239.1.3.2"));
        child->kill();
        child->wait();
        ::close(busy);

        // A group that is not a text reaches the caller before any thread.
        CapturedLog log;
        auto threads = sharedState::state().threadsJoins.size();
        EXPECT_THROW(sockets::joinGroup(5, "127.0.0.1", child, log.logger()), platform::Error);
        EXPECT_EQ(sharedState::state().threadsJoins.size(), threads);
    });
}

}  // namespace
