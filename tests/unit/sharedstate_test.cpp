// Settings and shared state: the settings files, fifoSize's bounds, the GPU
// discovery, and the registries under threads.
#include "pelk/vum/dak/sharedState/sharedState.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "pelk/vum/dak/dak/dak.hpp"
#include "support.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::readFile;
using vumdak::test::ScopedCwd;
using vumdak::test::splitLines;
using vumdak::test::TempDir;
using vumdak::test::writeFile;

// Checks how the shared state is built from two settings files and how its registries behave under
// threads. The fifo cases are plain calls on numbers. The init tests write edited JSON into a
// temporary folder, run initFrom there with a fake nvidia-smi first on PATH, then judge the run by
// its log lines and by the process-wide state. The last tests let many threads look up, walk,
// append and remove at once, and compare totals that a lost or doubled entry would change.
TEST(FifoSize, BoundsAreStrict) {
    // With exactly this much memory the computed size is 0. Above it, each unit of size takes 188
    // bytes per channel, so 752 for four channels.
    const long long reserve = 5000000000LL;
    struct Case {
        long long memory, channels, computed, value;
        bool bounded;
    };
    // A computed size from 0 to 1000000 is kept. One more, 1000001, is cut to 1000000, and a
    // negative one becomes 50000. The division drops the fraction towards zero: 751 bytes under
    // the reserve with four channels still gives 0, and only 752 under gives -1 and the fallback.
    const Case cases[] = {
        {reserve + 752LL * 1000000, 4, 1000000, 1000000, false},
        {reserve + 752LL * 1000000 + 752, 4, 1000001, 1000000, true},
        {reserve, 4, 0, 0, false},
        {reserve - 751, 4, 0, 0, false},
        {reserve - 752, 4, -1, 50000, true},
        {reserve + 188 * 10, 1, 10, 10, false},
        {reserve + 187, 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        auto f = sharedState::fifoSizeFor(c.memory, c.channels);
        EXPECT_EQ(f.computed, c.computed) << c.memory;
        EXPECT_EQ(f.value, c.value) << c.memory;
        EXPECT_EQ(f.bounded, c.bounded) << c.memory;
    }
    EXPECT_THROW(sharedState::fifoSizeFor(reserve, 0), platform::Error);
}

namespace {

// The member order matters, since logs is built from dir. A test edits mainFile or dvrFile before
// run(), which writes them out.
struct InitFixture : ::testing::Test {
    TempDir dir;
    std::string logs = dir / "logs/";
    Json mainFile, dvrFile;
    // Each test starts the service's log afresh: init adds its handlers to
    // the process-wide logger, and the program runs every test in one process.
    static void resetLog() {
        platform::Logger::get(sharedState::loggerName).clearHandlers();
        platform::Logger::removeDefaultHandler();
    }
    // Runs before dir is destroyed, so the handlers are dropped while their log folder still
    // exists.
    void TearDown() override { resetLog(); }
    void SetUp() override {
        resetLog();
        std::filesystem::create_directories(logs);
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::copy(std::string(VUMDAK_SOURCE_DIR) + "/tools/fake/nvidia-smi", dir / "bin/nvidia-smi");
        vumdak::test::prependPath(dir / "bin");
        mainFile = Json::parse(R"({"sizeLog": "5000", "pathLog": ")" + logs +
                               R"(", "typeTranscoder": "CPU", "localAddr": "127.0.0.1", "flaskPORT": 5000,
            "srsRTMP": 1915, "srsHTTP": 8080, "pathSRS": "/tmp/srs", "timeBitrate": 10, "timeJoin": 2,
            "channelsPerUnit": 4.5, "extra": "ignored"})");
        dvrFile = Json::parse(R"({"DVRsegment": 60, "diskFreeLimit": 10, "diskUsageDVR": 500, "timeSleep": 30,
            "backupLocal": false, "backupExterno": true, "typeExterno": ["ftp", "sftp"],
            "ftp": {"hostname": "h", "username": "u", "password": "p4ss", "remotePath": "/"}, "sftp": {}})");
    }
    // The working folder is the temporary one during init because gpus.txt is looked for there.
    // When initFrom throws, the folder is restored on the way out and the test can still call
    // bare() for the lines logged so far.
    std::vector<std::string> run() {
        writeFile(dir / "dak.json", mainFile.dump());
        writeFile(dir / "dvr.json", dvrFile.dump());
        ScopedCwd cwd(dir.path());
        sharedState::initFrom(dir / "dak.json", dir / "dvr.json");
        return bare();
    }
    // Keeps the lines at even positions only, as every second line of the log is not a message.
    // The indexes used in the tests count messages, not file lines.
    std::vector<std::string> bare() {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(logs)) {
            auto lines = splitLines(readFile(e.path()));
            for (std::size_t i = 0; i < lines.size(); i += 2) out.push_back(lines[i]);
        }
        return out;
    }
};

}  // namespace

TEST_F(InitFixture, ReadsBothFilesInOrderAndFindsGPUs) {
    ::setenv("FAKE_GPUS", "3", 1);
    auto lines = run();
    auto& s = sharedState::state();
    // An assertion that ends the test, so that the fixed indexes below cannot run past the end.
    ASSERT_GE(lines.size(), 20u);
    EXPECT_EQ(lines[0], "Iniciando VUM-DAK");
    EXPECT_EQ(lines[1], "path Log: " + logs);
    EXPECT_EQ(lines[2], "Size Log: 5000");  // a text shows as the text
    EXPECT_EQ(lines[3], "Transcoder: CPU");
    EXPECT_EQ(lines[5], "Quiet Mode: False");
    EXPECT_EQ(lines[12], "channelsPerUnit: 4.5");
    // Only the start is compared, as the amount of memory differs between machines.
    EXPECT_EQ(lines[13].rfind("mem.available: ", 0), 0u);
    EXPECT_EQ(lines.back(), "SFTP conf");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Type Externo: ['ftp', 'sftp']"), lines.end());
    // The password must reach the state, as checked below, but no log line.
    for (auto& l : lines) EXPECT_EQ(l.find("p4ss"), std::string::npos) << l;
    EXPECT_EQ(s.timeSleepDVR, 30);
    EXPECT_EQ(s.flaskPort, 5000);
    EXPECT_EQ(s.ftp["password"], "p4ss");
    // Slot 0 is null and the GPUs follow from slot 1, so three GPUs give four elements.
    EXPECT_EQ(s.devices["vdecoders"].dump(), R"([null,"nvdec.0","nvdec.1","nvdec.2"])");
    EXPECT_EQ(s.devices["vscalers"].dump(), R"([null,"npp.0","npp.1","npp.2"])");
    EXPECT_EQ(s.devices["vencoders"].dump(), R"([null,"nvenc.0","nvenc.1","nvenc.2"])");
    EXPECT_EQ(s.codecs["vcodecs"].size(), 10u);
    EXPECT_EQ(s.keyint_min, 30);
    EXPECT_EQ(s.v_sync, -1);
    EXPECT_FALSE(std::filesystem::exists(dir / "gpus.txt"));
    EXPECT_TRUE(s.pipes.snapshot().empty());
}

TEST_F(InitFixture, LeftoverGpuListCountsAgainAndNoGpuLogsNothing) {
    ::setenv("FAKE_GPUS", "1", 1);
    // Old lines stay in the list and the new one is appended. Two old GPUs, the blank line between
    // them and one new GPU make four, numbered 0 to 3 by position and not by the number in the
    // text.
    writeFile(dir / "gpus.txt", "GPU 0: old\r\n\nGPU 2: old\n");
    auto lines = run();
    EXPECT_EQ(sharedState::state().devices["vencoders"].dump(), R"([null,"nvenc.0","nvenc.1","nvenc.2","nvenc.3"])");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERRO: Run nvidi-smi"), 0);
}

TEST_F(InitFixture, UnwritableGpuListIsLoggedAndInitGoesOn) {
    std::filesystem::create_directory(dir / "gpus.txt");  // the shell cannot append to a folder
    auto lines = run();
    EXPECT_EQ(lines.back(), "ERRO: Run nvidi-smi");
    EXPECT_EQ(sharedState::state().devices["vencoders"].dump(), "[null]");
    // Set even though the GPU list failed, which shows that init ran on past the error.
    EXPECT_EQ(sharedState::state().a_sync, 1);
}

TEST_F(InitFixture, MissingKeyStopsAtThatKey) {
    // The key read just after diskFreeLimit, so that limit is the last line logged. The empty
    // codecs show that init stopped before filling them.
    dvrFile.erase("diskUsageDVR");
    EXPECT_THROW(run(), platform::Error);
    auto lines = bare();
    EXPECT_EQ(lines.back(), "Disk Free Limit: 10");
    EXPECT_TRUE(sharedState::state().codecs.empty());
}

TEST_F(InitFixture, ZeroChannelsStopsAfterTheMemoryLine) {
    // The memory is logged before the fifo size is computed, and it is that computation which
    // throws for zero channels.
    mainFile["channelsPerUnit"] = 0;
    EXPECT_THROW(run(), platform::Error);
    EXPECT_EQ(bare().back().rfind("mem.available: ", 0), 0u);
}

TEST_F(InitFixture, MissingPathLogLeavesNoLog) {
    mainFile.erase("pathLog");
    EXPECT_THROW(run(), platform::Error);
    EXPECT_TRUE(std::filesystem::is_empty(logs));
}

TEST(Channels, EntriesAreFreshAndLookupCreatesOnce) {
    sharedState::Channels channels(dak::dataChannel);
    EXPECT_FALSE(channels.contains("a"));
    EXPECT_TRUE(channels.keys().empty());  // neither test nor walk creates
    auto a = channels.at("a");
    auto b = channels.at("b");
    EXPECT_EQ(channels.at("a"), a);
    // Changes to an entry's lists are made under the platform lock. The next checks show that a's
    // change does not reach b, so entries share no default containers.
    platform::locked([&] { a->pidList.push_back(7); });
    EXPECT_TRUE(b->pidList.empty());
    EXPECT_NE(a->settings, b->settings);
    EXPECT_EQ(sharedState::entryText(b), "([], [], [], {}, '', [])");
}

TEST(Channels, ConcurrentLookupsAndWalks) {
    sharedState::Channels channels(dak::dataChannel);
    // These keys exist before the walker starts, so every walk must find all 50, whatever is being
    // inserted meanwhile.
    for (int i = 0; i < 50; ++i) channels.at("pre" + std::to_string(i));
    std::vector<sharedState::Entry> got(16);
    std::atomic<bool> walking{true};
    std::atomic<int> shortWalks{0};
    std::thread walker([&] {
        while (walking) {
            int pre = 0;
            for (auto& k : channels.keys())
                if (k.rfind("pre", 0) == 0) ++pre;
            if (pre != 50) ++shortWalks;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            // All 16 threads race to create the same key and must get the same entry. Each writes
            // its own slot of got, so the vector needs no lock.
            got[t] = channels.at("new");
            for (int i = 0; i < 100; ++i) channels.at("t" + std::to_string(t) + "-" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    // Cleared only after the inserting threads have ended, so the walks overlap with the
    // insertions.
    walking = false;
    walker.join();
    for (auto& e : got) EXPECT_EQ(e, got[0]);
    // 50 keys from before, one shared "new", and 16 threads with 100 keys of their own.
    EXPECT_EQ(channels.size(), 50u + 1u + 1600u);
    EXPECT_EQ(shortWalks.load(), 0);
}

TEST(Registries, AppendsFromManyThreadsAreKept) {
    platform::Registry<int> reg;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // The values never collide between threads, because i stays under 1000. Each
                // thread removes its 250 odd ones and leaves 250.
                reg.append(t * 1000 + i);
                if (i % 2) reg.remove(t * 1000 + i);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reg.size(), 8u * 250u);
    std::set<std::size_t> counts;
    std::vector<std::thread> counters;
    std::mutex m;
    for (int t = 0; t < 8; ++t)
        counters.emplace_back([&] {
            auto n = reg.appendCounted(-1);
            // Taken after appendCounted has returned, so it guards the set alone and does not put
            // the appends in sequence. Two equal counts would merge in the set and leave fewer
            // than eight.
            std::lock_guard<std::mutex> l(m);
            counts.insert(n);
        });
    for (auto& t : counters) t.join();
    EXPECT_EQ(counts.size(), 8u);  // every appender saw its own count
}
