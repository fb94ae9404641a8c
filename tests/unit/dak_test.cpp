// The entry's working folders, and the media-server start and test against a
// real server on loopback (inside a network namespace of the test's own).
#include "pelk/vum/dak/dak/dak.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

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
        writeFile("pids", "a plain file");
        dak::initDir(log.logger());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Criando Diretório: probes", "ERRO: Create DIRs"}));
        EXPECT_TRUE(fs::is_directory("probes"));
        EXPECT_FALSE(fs::exists("DVR"));
    }
    {
        CapturedLog log;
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
            EXPECT_TRUE(
                vumdak::test::waitFor(vumdak::test::kChildWait, [&] { return srs::checkSRS(log.logger()) == 1; }));
        }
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
    std::vector<int> answers(16 * 3);
    std::vector<std::thread> starts;
    for (int t = 0; t < 16; ++t)
        starts.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) answers[t * 3 + i] = srs::checkSRS(log.logger());
        });
    for (auto& t : starts) t.join();
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    for (int a : answers) EXPECT_EQ(a, answers[0]);
    EXPECT_FALSE(fs::exists("srs/checkSRS.txt"));
}

TEST(Threads, ListingShowsLiveThreadsWithMainFirst) {
    // The thread runs until the test has looked, however slowly it is scheduled.
    auto looked = std::make_shared<std::atomic<bool>>(false);
    auto t = platform::ServiceThread::create("probeThread", [looked] {
        while (!*looked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    t->start();
    EXPECT_NE(dak::threadListing().find("(probeThread, started)"), std::string::npos);
    EXPECT_EQ(dak::threadListing().rfind("[(MainThread, started)", 0), 0u);
    EXPECT_THROW(t->start(), platform::Error);
    *looked = true;
}
