// The entry's working folders, the media-server start and test against a
// real server on loopback (inside a network namespace of the test's own) and
// checks that overlap, and the service threads.
#include "pelk/vum/dak/dak/dak.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "channel_fixture.hpp"
#include "pelk/vum/dak/srs/srs.hpp"
#include "support.hpp"

using namespace pelk::vum::dak;
using vumdak::test::CapturedLog;
using vumdak::test::ScopedCwd;
using vumdak::test::TempDir;
using vumdak::test::writeFile;
namespace fs = std::filesystem;

TEST(InitDir, CreatesMissingFoldersAndStopsAtAFailure) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    {
        CapturedLog log;
        // A plain file takes the name of the second folder. The folders are made in the order
        // probes, pids, DVR, so probes exists afterwards and DVR is not reached.
        writeFile("pids", "a plain file");
        dak::initDir(log.logger());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Criando Diretório: probes", "ERRO: Create DIRs"}));
        EXPECT_TRUE(fs::is_directory("probes"));
        EXPECT_FALSE(fs::exists("DVR"));
    }
    {
        CapturedLog log;
        // With the file gone a second call completes the set; probes is there already and is not
        // logged again.
        fs::remove("pids");
        dak::initDir(log.logger());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Criando Diretório: pids", "Criando Diretório: DVR"}));
        CapturedLog again;
        dak::initDir(again.logger());
        EXPECT_TRUE(again.lines().empty());  // all present: nothing logged
    }
}

TEST(MediaServer, CheckAndStartAgainstARealServer) {
    vumdak::test::inNetns([] {
        TempDir dir;
        const std::string srsDir = dir / "server";
        ASSERT_EQ(std::system(("bash " VUMDAK_SOURCE_DIR "/tools/srs-standin/make-install.sh " + srsDir +
                               " 18080 chan1 >/dev/null")
                                  .c_str()),
                  0);
        ScopedCwd cwd(dir.path());
        sharedState::state().pathSRS = srsDir;
        {
            // No scratch folder: the listing is lost, the server counts as down.
            CapturedLog log;
            EXPECT_EQ(srs::checkSRS(log.logger()), 0);
            EXPECT_EQ(log.lines(), std::vector<std::string>{"ERRO: Read Files SRS"});
        }
        fs::create_directory("srs");
        {
            // The check's own shell and grep lines do not make a server.
            CapturedLog log;
            EXPECT_EQ(srs::checkSRS(log.logger()), 0);
            EXPECT_TRUE(log.lines().empty());
            EXPECT_FALSE(fs::exists("srs/checkSRS.txt"));
        }
        {
            CapturedLog log;
            srs::startSRS(log.logger());  // the stand-in puts itself in the background
            EXPECT_EQ(log.lines(), std::vector<std::string>{"Iniciando Server SRS"});
            // The start returns before the server need be listening, so the check is repeated
            // until it answers 1 or the time runs out.
            EXPECT_TRUE(
                vumdak::test::waitFor(vumdak::test::kChildWait, [&] { return srs::checkSRS(log.logger()) == 1; }));
        }
        // The server runs in the background and is no child held by the test, so it is ended
        // through its pid file. The signal may take effect later, hence the polling below.
        std::system(("kill $(cat " + srsDir + "/logs/nginx.pid)").c_str());
        {
            CapturedLog log;
            EXPECT_TRUE(
                vumdak::test::waitFor(vumdak::test::kChildWait, [&] { return srs::checkSRS(log.logger()) == 0; }));
        }
        {
            CapturedLog log;
            sharedState::state().pathSRS = dir / "nowhere";
            srs::startSRS(log.logger());
            // A path that is no text fails like a folder that does not exist: both are logged, and
            // neither throws into the caller.
            sharedState::state().pathSRS = 5;
            srs::startSRS(log.logger());
            EXPECT_EQ(log.lines(), (std::vector<std::string>{"Iniciando Server SRS", "ERRO: Server SRS",
                                                             "Iniciando Server SRS", "ERRO: Server SRS"}));
        }
    });
}

TEST(MediaServer, SimultaneousChecksTakeTurnsOnTheScratchFile) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    fs::create_directory("srs");
    CapturedLog log;
    // Each thread writes its own three slots, t * 3 + i, so no lock is needed: thread 15 fills 45
    // to 47.
    std::vector<int> answers(16 * 3);
    std::vector<std::thread> starts;
    for (int t = 0; t < 16; ++t)
        starts.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) answers[t * 3 + i] = srs::checkSRS(log.logger());
        });
    for (auto& t : starts) t.join();
    // An empty log shows that no check lost its scratch file to another that was removing it.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    // The answers need only agree: the value depends on whether a server runs on this machine.
    for (int a : answers) EXPECT_EQ(a, answers[0]);
    EXPECT_FALSE(fs::exists("srs/checkSRS.txt"));
}

TEST(MediaServer, ChecksThatOverlapShareTheCheckInFlight) {
    vumdak::test::inSandbox([] {
        TempDir dir, bin;
        ScopedCwd cwd(dir.path());
        // A listing that counts its runs and lasts until the test lets it end,
        // so that every caller comes while the first check runs.
        const std::string runs = dir / "runs", go = dir / "go";
        // The fake ps adds a line to the runs file when called, then blocks until the go file
        // exists. Counting those lines later tells how many checks really ran.
        writeFile(bin / "ps", "#!/bin/sh\necho run >> '" + runs + "'\nwhile [ ! -e '" + go +
                                  "' ]; do sleep 0.05; done\necho 'root 1 objs/srs'\n");
        fs::permissions(bin / "ps", fs::perms::owner_all);
        vumdak::test::prependPath(bin.path());
        struct Round {
            const char* what;
            bool serverUp, scratchFolder;
            int answer;
            std::string notChecked;
        };
        // The fake listing names a server in both rounds, yet the second expects 0: with nothing
        // listening on the port, the listing does not make the server count as up.
        const Round rounds[] = {
            {"server up", true, true, 1, ""},
            // The port was tested: a scratch file that fails says nothing of the server.
            {"no scratch folder, server down", false, false, 0, ""},
        };
        for (const auto& r : rounds) {
            SCOPED_TRACE(r.what);
            fs::remove(runs);
            fs::remove(go);
            if (r.scratchFolder) fs::create_directory("srs");
            std::optional<vumdak::test::Listener> server;
            if (r.serverUp) {
                ASSERT_TRUE(server.emplace(srs::rtmpPort).ok());
            }
            CapturedLog log;
            constexpr int callers = 24;
            std::atomic<int> calling{0};
            // Starting values that no check is expected to give, so a caller whose result was not
            // stored fails the comparison.
            std::vector<int> answers(callers, -1);
            std::vector<std::string> notChecked(callers, "unset");
            std::vector<std::thread> starts;
            for (int i = 0; i < callers; ++i)
                starts.emplace_back([&, i] {
                    // Counted before the call, so a full count means that every caller is about to
                    // check, not that each is already inside.
                    ++calling;
                    answers[i] = srs::checkSRS(log.logger(), notChecked[i]);
                });
            // The listing is let go once all callers have announced themselves and at least one
            // listing runs; released earlier, the first check could end before the others came.
            EXPECT_TRUE(
                vumdak::test::waitFor(std::chrono::minutes(1), [&] { return calling == callers && fs::exists(runs); }));
            writeFile(go, "");
            for (auto& t : starts) t.join();
            const auto listings = vumdak::test::splitLines(vumdak::test::readFile(runs)).size();
            EXPECT_GE(listings, 1u);
            // A caller that was counted but slow to enter may find the first check over and start
            // another. The bound therefore allows 24 / 4 = 6 listings instead of demanding one.
            EXPECT_LE(listings, static_cast<std::size_t>(callers / 4));
            for (int i = 0; i < callers; ++i) {
                EXPECT_EQ(answers[i], r.answer) << i;
                EXPECT_EQ(notChecked[i], r.notChecked) << i;
            }
            // One failure line for each check that ran, none for those that shared it.
            EXPECT_EQ(log.lines(), std::vector<std::string>(r.scratchFolder ? 0 : listings, "ERRO: Read Files SRS"));
            EXPECT_FALSE(fs::exists("srs/checkSRS.txt"));
            // The next round must begin without the scratch folder.
            fs::remove_all("srs");
        }
    });
}

TEST(MediaServer, ACheckWithNoDescriptorLeftSaysSoWhileTheServerRuns) {
    vumdak::test::inSandbox([] {
        TempDir dir;
        ScopedCwd cwd(dir.path());
        fs::create_directory("srs");
        vumdak::test::Listener server(srs::rtmpPort);
        ASSERT_TRUE(server.ok());
        CapturedLog log;
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        rlimit none = limit;
        // Lowering the soft limit to 0 makes each new descriptor fail while those already open,
        // the listener's among them, stay usable. The hard limit is kept, so the old soft limit
        // can be set again.
        none.rlim_cur = 0;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        std::string notChecked;
        // The results are only stored here and compared after the limit is restored: a failed
        // assertion that returned early would leave the process unable to open anything.
        const int answer = srs::checkSRS(log.logger(), notChecked);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Not a server that is down: the check could not be made.
        EXPECT_EQ(answer, 0);
        // The answer 0 alone would read as a server that is down; this text is what lets a caller
        // tell the two apart.
        EXPECT_EQ(notChecked, "cannot open a socket to test the port: Too many open files");
        EXPECT_TRUE(log.contains("ERRO: Read Files SRS"));
    });
}

TEST(Threads, ListingShowsLiveThreadsWithMainFirst) {
    // The thread runs until the test has looked, however slowly it is scheduled.
    auto looked = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared and captured by value because the thread is not joined: it may read the
    // flag after the test has returned.
    auto t = platform::ServiceThread::create("probeThread", [looked] {
        while (!*looked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    t->start();
    EXPECT_NE(dak::threadListing().find("(probeThread, started)"), std::string::npos);
    // rfind with position 0 matches at the very start, so this checks that the main thread comes
    // first.
    EXPECT_EQ(dak::threadListing().rfind("[(MainThread, started)", 0), 0u);
    // A service thread can be started once; a second start throws.
    EXPECT_THROW(t->start(), platform::Error);
    *looked = true;
}

// The voluntary context switches of a thread of this process: each time it
// went to sleep.
static long sleepsOf(pid_t tid) {
    std::string status = vumdak::test::readFile("/proc/self/task/" + std::to_string(tid) + "/status");
    // The leading newline keeps the search from matching inside the "nonvoluntary_ctxt_switches"
    // line.
    auto at = status.find("\nvoluntary_ctxt_switches:");
    // 25 is the length of the searched text, newline and colon included; atol skips the blank
    // before the number. A missing line gives -1.
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 25);
}

TEST(Threads, WaitingForTheServiceThreadsSleepsUntilTheLastEnds) {
    // Threads of earlier tests may still be ending, and the waiter below would wait for them too.
    ASSERT_TRUE(
        vumdak::test::waitFor(std::chrono::minutes(1), [] { return platform::ServiceThread::liveCount() == 0; }));
    std::mutex m;
    std::condition_variable released;
    bool release = false;
    auto holding = platform::ServiceThread::create("holding", [&] {
        std::unique_lock<std::mutex> lock(m);
        released.wait(lock, [&] { return release; });
    });
    auto quick = platform::ServiceThread::create("quick", [] {});
    holding->start();
    quick->start();
    // One thread has ended and one still lives, so the waiter must hold out for the second.
    ASSERT_TRUE(vumdak::test::waitFor(std::chrono::minutes(1), [&] { return quick->state() == "stopped"; }));

    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread mainThread([&] {
        // The kernel's thread id is published before the wait begins; until then it is 0 and the
        // polling below skips its look at /proc.
        tid = ::gettid();
        platform::ServiceThread::waitUntilNoneLive();
        returned = true;
    });
    const bool asleep = vumdak::test::waitFor(std::chrono::minutes(1), [&] {
        if (!tid) return false;
        std::string stat = vumdak::test::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
        // In the stat file the state follows the thread's name in parentheses; "S" means sleeping.
        return stat.find(") S ") != std::string::npos;
    });
    EXPECT_TRUE(asleep);
    // While a thread lives the waiter sleeps on: no timer wakes it. (A poll
    // every half second would wake it three times or more in this window.)
    const long before = sleepsOf(tid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(returned);
    // The waiter may go to sleep once more in these two seconds; more often would mean that it
    // wakes to look.
    EXPECT_LE(sleepsOf(tid) - before, 1);

    {
        // Set under the mutex the thread waits with, so the change cannot fall between its test of
        // the flag and its sleep and be missed.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(vumdak::test::waitFor(std::chrono::minutes(1), [&] { return returned.load(); }));
    mainThread.join();
}
