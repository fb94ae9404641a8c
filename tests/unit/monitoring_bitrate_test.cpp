// The bitrate monitor and the DVR watchdog: the measured values of a prober
// report and where they land, the bound on a prober that hangs, the gate on
// "testeUID", a broken channel that leaves the others monitored, and dead
// recorders replaced through their own handles. The prober is a stand-in
// that writes the report a test gives it; the recorders are real.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "channel_fixture.hpp"
#include "pelk/vum/dak/dvr/dvr.hpp"
#include "pelk/vum/dak/monitoring/monitoring.hpp"
#include "platform/syncPoints.hpp"

namespace fs = std::filesystem;
using namespace pelk::vum::dak;
using namespace std::chrono_literals;
using platform::Json;
using vumdak::test::ChannelWorld;
using vumdak::test::kChildWait;
using vumdak::test::readFile;
using vumdak::test::waitFor;
using vumdak::test::writeFile;
using Clock = std::chrono::steady_clock;

namespace {

// The stand-in prober: its arguments into args.txt, then the report of
// report.json on standard output, or, with mode "hang", a wait on a child of
// its own that outlasts the test.
class FakeProber {
public:
    FakeProber() {
        writeFile(bin_ / "ffprobe",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > \"$FAKE_PROBE_DIR/args.txt\"\n"
                  "if [ \"$(cat \"$FAKE_PROBE_DIR/mode\" 2>/dev/null)\" = hang ]; then\n"
                  "  sleep 300 & echo $! > \"$FAKE_PROBE_DIR/descendant.pid\"; wait; exit 0\n"
                  "fi\n"
                  "cat \"$FAKE_PROBE_DIR/report.json\"\n");
        fs::permissions(bin_ / "ffprobe", fs::perms::owner_all);
        vumdak::test::prependPath(bin_.path());
        ::setenv("FAKE_PROBE_DIR", data_.path().c_str(), 1);
    }
    void report(const std::string& text) {
        writeFile(data_ / "report.json", text);
        writeFile(data_ / "mode", "");
        fs::remove(data_ / "args.txt");
    }
    void hang() {
        writeFile(data_ / "mode", "hang");
        fs::remove(data_ / "args.txt");
        fs::remove(data_ / "descendant.pid");
    }
    bool ran() const { return fs::exists(data_ / "args.txt"); }
    std::string args() const { return readFile(data_ / "args.txt"); }
    // The hanging prober's child, once its id is written whole; 0 before.
    pid_t descendant() const {
        const std::string text = readFile(data_ / "descendant.pid");
        return text.ends_with('\n') ? std::atoi(text.c_str()) : 0;
    }

private:
    vumdak::test::TempDir bin_, data_;
};

FakeProber& prober() {
    static FakeProber fake;
    return fake;
}

// A status record as the channel start leaves it; vfps and vresolution hold
// what an earlier visit wrote.
Json startStatus() {
    return {{"acodec", "aac"},   {"vcodec", "avc1"},        {"sequence", nullptr}, {"atime", nullptr},
            {"vtime", nullptr},  {"bitrate", 100000},       {"vbitrate", 50000},   {"abitrate", 50000},
            {"vfps", "earlier"}, {"vresolution", "earlier"}};
}

Json output(const std::string& name, Json dvr = false) {
    return {{"name", name}, {"vbitrate", 1000}, {"dvr", std::move(dvr)}, {"out", startStatus()}};
}

// A channel whose start has completed.
sharedState::Entry addChannel(ChannelWorld& w, const std::string& uid, Json live, Json pipes,
                              const std::string& typeRun = "looping") {
    auto entry = w.channels.at(uid);
    entry->typeRun = typeRun;
    entry->settings = platform::makeRecord(
        {{"uid", uid}, {"live", std::move(live)}, {"packetizer", "x"}, {"pipes", std::move(pipes)}});
    return entry;
}

Json statusOf(const sharedState::Entry& entry, std::size_t i) {
    return platform::snapshot(entry->settings)["pipes"][i]["out"];
}

Json stream(const std::string& type, Json fields) {
    fields["codec_type"] = type;
    return fields;
}

std::string reportOf(Json streams, Json format) {
    return Json{{"streams", std::move(streams)}, {"format", std::move(format)}}.dump();
}

// The status record after the monitor wrote these keys into startStatus().
Json statusWith(Json written) {
    Json s = startStatus();
    for (auto& [k, v] : written.items()) s[k] = v;
    return s;
}

const char* zeroLine = "Bitrate: 0 / AUDIO Bitrate: 0 / VIDEO Bitrate: 0";

TEST(BitrateMonitor, MeasuredValuesOfAReport) {
    ChannelWorld w;
    auto& fake = prober();
    const Json video =
        stream("video", {{"bit_rate", "800"}, {"avg_frame_rate", "30000/1001"}, {"width", 1920}, {"height", 1080}});
    const Json audio = stream("audio", {{"bit_rate", "128"}});
    const Json bare = stream("video", {{"avg_frame_rate", "25/1"}, {"width", 1920}, {"height", 1080}});
    struct Case {
        const char* what;
        std::string report;
        Json written;                  // keys written, in the order written
        std::vector<std::string> log;  // after "Monitorando Bitrate: UID = c1"
    };
    const std::vector<Case> cases = {
        {"full report",
         reportOf({video, audio}, {{"bit_rate", "950"}}),
         {{"bitrate", 950},
          {"vbitrate", "800"},
          {"abitrate", "128"},
          {"name", "720p"},
          {"vfps", 29.97},
          {"vresolution", "1920x1080"}},
         {"Bitrate: 950/ AUDIO Bitrate: 128/ VIDEO Bitrate: 800", "FPS: 29.97 / Resolution: 1920x1080"}},
        {"no total: the sum of the streams",
         reportOf({video, audio}, Json::object()),
         {{"bitrate", 928},
          {"vbitrate", "800"},
          {"abitrate", "128"},
          {"name", "720p"},
          {"vfps", 29.97},
          {"vresolution", "1920x1080"}},
         {"Bitrate: 928/ AUDIO Bitrate: 128/ VIDEO Bitrate: 800", "FPS: 29.97 / Resolution: 1920x1080"}},
        {"no rate anywhere",
         reportOf({bare, stream("audio", Json::object())}, Json::object()),
         {{"bitrate", 20000},
          {"vbitrate", 10000},
          {"abitrate", 10000},
          {"name", "720p"},
          {"vfps", 0},
          {"vresolution", nullptr}},
         {"Bitrate: 20000/ AUDIO Bitrate: 10000/ VIDEO Bitrate: 10000", "FPS: 0 / Resolution: None"}},
        {"a frame rate of 0/0",
         reportOf({stream("video", {{"bit_rate", "800"}, {"avg_frame_rate", "0/0"}, {"width", 1}, {"height", 1}})},
                  {{"bit_rate", "950"}}),
         {{"bitrate", 950},
          {"vbitrate", 10000},
          {"abitrate", 0},
          {"name", "720p"},
          {"vfps", 0},
          {"vresolution", nullptr}},
         {"Bitrate: 950/ AUDIO Bitrate: 0/ VIDEO Bitrate: 10000", "FPS: 0 / Resolution: None"}},
        {"a whole frame rate",
         reportOf({stream("video", {{"bit_rate", "800"}, {"avg_frame_rate", "25/1"}, {"width", 640}, {"height", 360}})},
                  {{"bit_rate", "900"}}),
         {{"bitrate", 900},
          {"vbitrate", "800"},
          {"abitrate", 0},
          {"name", "720p"},
          {"vfps", 25.0},
          {"vresolution", "640x360"}},
         {"Bitrate: 900/ AUDIO Bitrate: 0/ VIDEO Bitrate: 800", "FPS: 25.0 / Resolution: 640x360"}},
        {"an exact tie rounds to the even digit",
         reportOf({stream("video", {{"bit_rate", "8"}, {"avg_frame_rate", "1/8"}, {"width", 2}, {"height", 2}})},
                  {{"bit_rate", "9"}}),
         {{"bitrate", 9}, {"vbitrate", "8"}, {"abitrate", 0}, {"name", "720p"}, {"vfps", 0.12}, {"vresolution", "2x2"}},
         {"Bitrate: 9/ AUDIO Bitrate: 0/ VIDEO Bitrate: 8", "FPS: 0.12 / Resolution: 2x2"}},
        {"audio only",
         reportOf({audio}, {{"bit_rate", "130"}}),
         {{"bitrate", 130},
          {"vbitrate", 0},
          {"abitrate", "128"},
          {"name", "720p"},
          {"vfps", 0},
          {"vresolution", nullptr}},
         {"Bitrate: 130/ AUDIO Bitrate: 128/ VIDEO Bitrate: 0", "FPS: 0 / Resolution: None"}},
        {"no streams: the zero outcome",
         reportOf(Json::array(), {{"bit_rate", "950"}}),
         {{"bitrate", 0}, {"vbitrate", 0}, {"abitrate", 0}, {"name", "720p"}},
         {zeroLine}},
    };
    // A bound the stand-in never reaches, however loaded the machine: a
    // report is never lost to it.
    const auto limit = std::chrono::milliseconds(kChildWait);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vumdak::test::CapturedLog log;
        auto entry = addChannel(w, "c1", true, Json::array({output("720p")}));
        fake.report(c.report);
        auto begin = Clock::now();
        monitoring::monitoringBitrateCycle(log.logger(), w.channels, limit);
        // The visit lasts as long as the prober, not the bound.
        ASSERT_LT(Clock::now() - begin, limit / 2);
        EXPECT_EQ(statusOf(entry, 0).dump(), statusWith(c.written).dump());
        std::vector<std::string> expected{"Monitorando Bitrate: UID = c1"};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(fake.args(),
                  "-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\n"
                  "rtmp://127.0.0.1:1915/c1/720p\n");
    }

    // An empty report ends the channel's visit with the error line.
    vumdak::test::CapturedLog log;
    auto entry = addChannel(w, "c1", true, Json::array({output("720p")}));
    fake.report("");
    monitoring::monitoringBitrateCycle(log.logger(), w.channels, limit);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Monitorando Bitrate: UID = c1", "ERRO: não conseguiu acessar chaves."}));
    EXPECT_EQ(statusOf(entry, 0), startStatus());
}

TEST(BitrateMonitor, AProberThatHangsIsKilledWithItsDescendants) {
    vumdak::test::inSandbox([] {
        ChannelWorld w;
        auto& fake = prober();
        auto entry = addChannel(w, "c1", true, Json::array({output("720p")}));
        // The kill can reach the prober's child only if the prober has made
        // it by the limit. A machine too slow for that within 500 ms gets a
        // longer limit, until a round sees the child in time.
        for (auto limit = 500ms;; limit *= 2) {
            SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
            fake.hang();
            vumdak::test::CapturedLog log;
            const auto begin = Clock::now();
            auto visit = std::async(std::launch::async,
                                    [&] { monitoring::monitoringBitrateCycle(log.logger(), w.channels, limit); });
            const bool childInTime =
                waitFor(limit, [&] { return fake.descendant() != 0; }) && Clock::now() < begin + limit;
            visit.get();
            const auto took = Clock::now() - begin;
            // Cut at the limit, long before the prober would have ended.
            EXPECT_GE(took, limit);
            EXPECT_LT(took, limit + kChildWait);
            EXPECT_EQ(statusOf(entry, 0),
                      statusWith({{"bitrate", 0}, {"vbitrate", 0}, {"abitrate", 0}, {"name", "720p"}}));
            EXPECT_EQ(log.lines(), (std::vector<std::string>{"Monitorando Bitrate: UID = c1", zeroLine}));
            if (!childInTime) {
                ASSERT_LT(limit, 30s) << "the stand-in prober never made its child in time";
                continue;
            }
            // Its own child too; in this pid namespace it ends as a child of ours.
            const pid_t descendant = fake.descendant();
            EXPECT_TRUE(waitFor(kChildWait, [&] {
                std::string stat = readFile("/proc/" + std::to_string(descendant) + "/stat");
                return stat.empty() || stat.find(") Z ") != std::string::npos;
            }));
            break;
        }
    });
}

TEST(BitrateMonitor, TheGateAndTheChannelsThatAreNotProbed) {
    ChannelWorld w;
    auto& fake = prober();
    fake.report(reportOf(Json::array(), Json::object()));
    addChannel(w, "off", false, Json::array({output("a")}));
    addChannel(w, "text", "true", Json::array({output("a")}));
    addChannel(w, "one", 1, Json::array({output("a")}));
    w.channels.at("testeUID");

    // The scratch entry: removed, and nothing else happens in this cycle.
    monitoring::monitoringBitrateCycle(w.logger(), w.channels);
    EXPECT_FALSE(w.channels.contains("testeUID"));
    EXPECT_TRUE(w.lines().empty());
    EXPECT_FALSE(fake.ran());

    // Only a `live` equal to true (or 1) is probed.
    monitoring::monitoringBitrateCycle(w.logger(), w.channels);
    EXPECT_EQ(w.lines(), (std::vector<std::string>{"Monitorando Bitrate: UID = one", zeroLine}));
}

TEST(BitrateMonitor, ABrokenChannelLeavesTheOthersMonitored) {
    ChannelWorld w;
    auto& fake = prober();
    fake.report(reportOf(Json::array(), Json::object()));
    w.channels.at("starting");  // its start is under way: settings {}
    Json beyond = Json::array({output("a"), output("b")});
    beyond[1].erase("out");  // beyond numberOfPipes: no status record
    auto beyondEntry = addChannel(w, "beyond", true, beyond);
    Json noDvr = Json::array({output("a")});
    noDvr[0].erase("dvr");
    addChannel(w, "nodvr", true, noDvr);
    auto good = addChannel(w, "good", true, Json::array({output("a")}));

    monitoring::monitoringBitrateCycle(w.logger(), w.channels);
    const std::string error = "ERRO: não conseguiu acessar chaves.";
    EXPECT_EQ(w.lines(), (std::vector<std::string>{error, "Monitorando Bitrate: UID = beyond", zeroLine, error,
                                                   "Monitorando Bitrate: UID = nodvr", zeroLine, error,
                                                   "Monitorando Bitrate: UID = good", zeroLine}));
    EXPECT_EQ(statusOf(beyondEntry, 0)["name"], "a");
    EXPECT_EQ(statusOf(good, 0), statusWith({{"bitrate", 0}, {"vbitrate", 0}, {"abitrate", 0}, {"name", "a"}}));
    // The outputs of the last channel visited, as they stood at its visit.
    EXPECT_EQ(platform::snapshot(sharedState::state().monitoringPIPES), Json::array({output("a")}));
}

// A recorder that waits for a multicast input that never comes: it runs
// until it is stopped.
sharedState::Pipe recorder(ChannelWorld& w, const platform::Record& config, const std::string& source,
                           const std::string& name) {
    dvr::ffmpegRunDVR(config, source, name, w.channels, w.logger());
    return sharedState::state().pipes.snapshot().back();
}

TEST(DvrWatchdog, ReplacesTheDeadRecorderOfItsOutputFromTheSameSource) {
    vumdak::test::inSandbox([] {
        ChannelWorld w;
        prober().report(reportOf(Json::array(), Json::object()));
        auto entry = addChannel(w, "d1", true, Json::array({output("720p", true), output("480p", true)}), "onlyDVR");
        auto a = recorder(w, entry->settings, "udp://239.9.9.9:5001", "480p");
        auto b = recorder(w, entry->settings, "udp://239.9.9.9:5002", "720p");
        auto c = recorder(w, entry->settings, "udp://239.9.9.9:5003", "360p");
        std::this_thread::sleep_for(300ms);
        for (auto& r : {a, b, c}) ASSERT_FALSE(r->poll());

        // Killed, collected by the kit and unregistered by the zombie walk:
        // the watchdog still knows it by its handle.
        ::kill(a->pid(), SIGKILL);
        ASSERT_TRUE(waitFor(kChildWait, [&] { return a->collected(); }));
        monitoring::monitoringZombiesPass(w.logger());
        ASSERT_EQ(sharedState::state().pipes.size(), 2u);

        vumdak::test::CapturedLog log;
        monitoring::monitoringBitrateCycle(log.logger(), w.channels);
        const std::string dead = "ERRO: DVR. Iniciando novo processo de gravação.";
        const std::string alive = "DVR em funcionamento";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Monitorando Bitrate: UID = d1", zeroLine, dead, alive, alive,
                                                         zeroLine, alive, alive, alive}));
        auto pipes = sharedState::state().pipes.snapshot();
        ASSERT_EQ(pipes.size(), 3u);
        auto replacement = pipes.back();
        EXPECT_EQ(entry->dvrPids, Json::array({b->pid(), c->pid(), replacement->pid()}));
        // The output that lost its recorder, from the address that one read.
        EXPECT_EQ(replacement->args()[2], "udp://239.9.9.9:5001");
        EXPECT_EQ(replacement->args().back(), "DVR/d1/480p/%Y%m%d-%H%M%S.mp4");

        // With `dvr` false the recorders are not tested.
        platform::locked([&] {
            for (auto& o : (*entry->settings)["pipes"]) o["dvr"] = false;
        });
        ::kill(b->pid(), SIGKILL);
        ASSERT_TRUE(waitFor(kChildWait, [&] { return b->collected(); }));
        vumdak::test::CapturedLog quiet;
        monitoring::monitoringBitrateCycle(quiet.logger(), w.channels);
        EXPECT_EQ(quiet.lines(), (std::vector<std::string>{"Monitorando Bitrate: UID = d1", zeroLine, zeroLine}));

        for (const auto& r : sharedState::state().pipes.snapshot()) r->signal(SIGKILL);
        sharedState::state().pipes.clear();
    });
}

TEST(DvrWatchdog, ADeadRecorderWhoseOutputIsRecordedAgainGetsNoSecond) {
    vumdak::test::inSandbox([] {
        ChannelWorld w;
        prober().report(reportOf(Json::array(), Json::object()));
        auto entry = addChannel(w, "d1", true, Json::array({output("720p", true)}), "onlyDVR");
        // The recorder ended (a stop of every child), and a start of the
        // channel recorded its output again before the watchdog came.
        auto ended = recorder(w, entry->settings, "udp://239.9.9.9:5001", "720p");
        ended->signal(SIGKILL);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return ended->collected(); }));
        auto again = recorder(w, entry->settings, "udp://239.9.9.9:5001", "720p");
        ASSERT_NE(again, ended);
        ASSERT_EQ(entry->dvrPids, Json::array({ended->pid(), again->pid()}));

        vumdak::test::CapturedLog log;
        monitoring::monitoringBitrateCycle(log.logger(), w.channels);
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"Monitorando Bitrate: UID = d1", zeroLine,
                                            "ERRO: DVR. Iniciando novo processo de gravação.",
                                            "DVR: DVR/d1/720p/%Y%m%d-%H%M%S.mp4 is recorded already by PID " +
                                                std::to_string(again->pid()) + ": no second recorder",
                                            "DVR em funcionamento"}));
        EXPECT_EQ(entry->dvrPids, Json::array({again->pid()}));
        EXPECT_EQ(sharedState::state().pipes.size(), 2u);
        again->signal(SIGKILL);
        sharedState::state().pipes.clear();
    });
}

TEST(DvrWatchdog, AnIdKnownByNoHandleIsDeadAndIsRecordedAnewFromTheFlowsPort) {
    vumdak::test::inSandbox([] {
        ChannelWorld w;
        prober().report(reportOf(Json::array(), Json::object()));
        fs::create_directories("DVR/d1/720p");
        // Without its handle nothing tells a recorder from another process
        // that has the id now, as this test's own process does.
        const std::pair<const char*, const char*> cases[] = {
            {"onlyDVR", "rtmp://127.0.0.1:1925/d1/720p"},
            {"looping", "rtmp://127.0.0.1:1915/d1/720p"},
        };
        for (const auto& [typeRun, source] : cases) {
            SCOPED_TRACE(typeRun);
            sharedState::state().pipes.clear();
            auto entry = addChannel(w, "d1", true, Json::array({output("720p", true)}), typeRun);
            entry->dvrPids = Json::array({::getpid()});
            vumdak::test::CapturedLog log;
            monitoring::monitoringBitrateCycle(log.logger(), w.channels);
            EXPECT_EQ(log.lines(), (std::vector<std::string>{"Monitorando Bitrate: UID = d1", zeroLine,
                                                             "ERRO: DVR. Iniciando novo processo de gravação."}));
            auto pipes = sharedState::state().pipes.snapshot();
            ASSERT_EQ(pipes.size(), 1u);
            EXPECT_EQ(entry->dvrPids, Json::array({pipes[0]->pid()}));
            EXPECT_EQ(pipes[0]->args()[2], source);
            EXPECT_EQ(pipes[0]->args().back(), "DVR/d1/720p/%Y%m%d-%H%M%S.mp4");
            // Until its end is collected this recorder still records the
            // output, and the next case's watchdog would rightly keep it.
            pipes[0]->signal(SIGKILL);
            ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return pipes[0]->collected(); }));
        }
        sharedState::state().pipes.clear();
    });
}

// The watchdog decides on the entry as it is when the recorder would start,
// not as its pass read it: a start with `live` false or the output's `dvr`
// false that comes in between ends the recording for good. Held where the
// replacement is about to be decided.
TEST(DvrWatchdog, AChangeOfTheEntryAfterThePassReadItHolds) {
    namespace points = platform::syncPoints;
    if (!points::compiledIn()) GTEST_SKIP() << "this build has no named points";
    const std::pair<const char*, const char*> cases[] = {{"live", "live false"}, {"dvr", "the output's dvr false"}};
    for (const auto& [field, what] : cases) {
        SCOPED_TRACE(what);
        vumdak::test::inSandbox([field = std::string(field)] {
            ChannelWorld w;
            prober().report(reportOf(Json::array(), Json::object()));
            fs::create_directories("DVR/d1/720p");
            auto entry = addChannel(w, "d1", true, Json::array({output("720p", true)}), "onlyDVR");
            entry->dvrPids = Json::array({::getpid()});  // known by no handle: dead
            points::hold("dvr.decide");
            vumdak::test::CapturedLog log;
            std::thread pass([&] { monitoring::monitoringBitrateCycle(log.logger(), w.channels); });
            ASSERT_TRUE(points::awaitHeld("dvr.decide", kChildWait));
            // A start stores a record of its own in the entry: the pass holds
            // the one it read, which still wants the recorder.
            platform::locked([&] {
                Json changed = *entry->settings;
                if (field == "live")
                    changed["live"] = false;
                else
                    changed["pipes"][0]["dvr"] = false;
                entry->settings = platform::makeRecord(changed);
            });
            points::release("dvr.decide");
            pass.join();
            EXPECT_EQ(sharedState::state().pipes.size(), 0u)
                << "the watchdog started a recorder the entry no longer wants";
            for (const auto& r : sharedState::state().pipes.snapshot()) r->signal(SIGKILL);
            sharedState::state().pipes.clear();
        });
    }
}

}  // namespace
