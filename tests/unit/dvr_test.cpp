// The DVR recorder: its folder, its registration and real recordings from
// the media-server stand-in.
#include "pelk/vum/dak/dvr/dvr.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "channel_fixture.hpp"
#include "pelk/vum/dak/childControl/childControl.hpp"
#include "platform/syncPoints.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::CapturedLog;
using vumdak::test::ScopedCwd;
using vumdak::test::TempDir;
using vumdak::test::waitFor;

namespace {

sharedState::Entry newEntry() { return std::make_shared<sharedState::ChannelEntry>(); }

class Dvr : public ::testing::Test {
protected:
    void SetUp() override {
        sharedState::state().pipes.clear();
        sharedState::state().DVRsegment = 2;
        fs::create_directory(dir / "DVR");
    }
    void TearDown() override {
        for (const auto& child : sharedState::state().pipes.snapshot()) {
            child->kill();
            child->wait();
        }
        sharedState::state().pipes.clear();
    }
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    CapturedLog log;
    sharedState::Channels channels{newEntry};
};

TEST_F(Dvr, CreateDirMakesTheOutputFolderOnce) {
    dvr::createDir(log.logger(), "chan1", "720p");
    EXPECT_TRUE(fs::is_directory("DVR/chan1/720p"));
    dvr::createDir(log.logger(), "chan1", "720p");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Criando Diretório: DVR/chan1/720p"});
}

TEST_F(Dvr, CreateDirRefusesNamesThatAreNoFolderName) {
    vumdak::test::writeFile("DVR/file", "");
    const std::vector<std::pair<Json, Json>> cases = {{5, "720p"},          {"chan1", nullptr}, {"..", "etc"},
                                                      {"chan1", "../../x"}, {"a/b", "720p"},    {"file", "720p"}};
    for (const auto& [uid, name] : cases) {
        CapturedLog own;
        dvr::createDir(own.logger(), uid, name);
        EXPECT_EQ(own.lines(), std::vector<std::string>{"Erro na criação do diretório"}) << uid << " " << name;
    }
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_FALSE(fs::exists("etc"));
}

TEST_F(Dvr, ArgumentsAndRegistrationFollowThePacketizer) {
    sharedState::state().DVRsegment = 60;
    struct Case {
        const char* packetizer;
        bool inPidList;
    };
    const std::vector<Case> cases = {{"lor", true}, {"lorenz", true}, {"sib1", true},
                                     {"", false},   {"xlor", false},  {"Sib", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packetizer);
        std::string uid = std::string("u") + c.packetizer;
        auto config = platform::makeRecord({{"uid", uid}, {"packetizer", c.packetizer}});
        auto before = sharedState::state().pipes.size();
        // Nothing listens there: the recorder ends on its own soon.
        dvr::ffmpegRunDVR(config, "rtmp://127.0.0.1:1/" + uid + "/720p", "720p", channels, log.logger());
        auto pipes = sharedState::state().pipes.snapshot();
        ASSERT_EQ(pipes.size(), before + 1);
        auto recorder = pipes.back();
        EXPECT_EQ(recorder->args(),
                  (std::vector<std::string>{"ffmpeg", "-i", "rtmp://127.0.0.1:1/" + uid + "/720p", "-c", "copy",
                                            "-flags", "+global_header", "-f", "segment", "-segment_time", "60",
                                            "-segment_format_options", "movflags=+faststart", "-reset_timestamps", "1",
                                            "-strftime", "1", "DVR/" + uid + "/720p/%Y%m%d-%H%M%S.mp4"}));
        EXPECT_TRUE(dvr::isRecorder(*recorder));
        // Known by its channel and id, with what it records.
        EXPECT_EQ(dvr::recorderOf(uid, recorder->pid()), recorder);
        EXPECT_EQ(dvr::recorderOf("other", recorder->pid()), nullptr);
        auto recorded = dvr::recordedOutput(*recorder);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->source, "rtmp://127.0.0.1:1/" + uid + "/720p");
        EXPECT_EQ(recorded->name, "720p");
        auto entry = channels.find(uid);
        ASSERT_TRUE(entry);
        Json pid = recorder->pid();
        EXPECT_EQ(entry->dvrPids, Json::array({pid}));
        EXPECT_EQ(entry->pidList, c.inPidList ? Json::array({pid}) : Json::array());
        EXPECT_TRUE(fs::is_directory("DVR/" + uid + "/720p"));
    }
}

TEST_F(Dvr, FailuresAndWhatTheyLeave) {
    // No uid: nothing is done.
    EXPECT_THROW(dvr::ffmpegRunDVR(platform::makeRecord({{"packetizer", "lor"}}), "rtmp://127.0.0.1:1/a/b", "b",
                                   channels, log.logger()),
                 platform::Error);
    EXPECT_EQ(sharedState::state().pipes.size(), 0u);

    // No packetizer, or one that is no text: the call fails once the
    // recorder is in pipes and in the channel's dvrPids, where the stops and
    // the watchdog find it.
    const std::pair<const char*, Json> noPacketizer[] = {{"np", nullptr}, {"nt", 5}};
    for (const auto& [uid, packetizer] : noPacketizer) {
        auto config = platform::makeRecord({{"uid", uid}});
        if (!packetizer.is_null()) (*config)["packetizer"] = packetizer;
        EXPECT_THROW(
            dvr::ffmpegRunDVR(config, std::string("rtmp://127.0.0.1:1/") + uid + "/b", "b", channels, log.logger()),
            platform::Error)
            << uid;
        auto recorder = sharedState::state().pipes.snapshot().back();
        EXPECT_EQ(recorder->args().back(), std::string("DVR/") + uid + "/b/%Y%m%d-%H%M%S.mp4");
        EXPECT_EQ(channels.at(uid)->dvrPids, Json::array({recorder->pid()})) << uid;
        EXPECT_EQ(channels.at(uid)->pidList, Json::array()) << uid;
    }
    EXPECT_EQ(sharedState::state().pipes.size(), 2u);

    // A name that would leave the DVR store: no folder, no recorder.
    CapturedLog bad;
    dvr::ffmpegRunDVR(platform::makeRecord({{"uid", "c1"}, {"packetizer", "lor"}}), "rtmp://127.0.0.1:1/c1/x",
                      "../../x", channels, bad.logger());
    EXPECT_EQ(bad.lines(), (std::vector<std::string>{"Erro na criação do diretório", "ERRO: FFmpeg Run DVR"}));
    EXPECT_EQ(sharedState::state().pipes.size(), 2u);
    EXPECT_FALSE(channels.contains("c1"));

    // No ffmpeg on the search path: nothing is registered.
    TempDir empty;
    std::string path = std::getenv("PATH");
    ::setenv("PATH", empty.path().c_str(), 1);
    CapturedLog missing;
    dvr::ffmpegRunDVR(platform::makeRecord({{"uid", "c2"}, {"packetizer", "lor"}}), "rtmp://127.0.0.1:1/c2/x", "x",
                      channels, missing.logger());
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(missing.lines(), (std::vector<std::string>{"Criando Diretório: DVR/c2/x", "ERRO: FFmpeg Run DVR"}));
    EXPECT_EQ(sharedState::state().pipes.size(), 2u);
    EXPECT_FALSE(channels.contains("c2"));
}

TEST_F(Dvr, AnOutputHasOneLiveRecorderWhoeverAsks) {
    vumdak::test::inSandbox([&] {
        // A multicast group nobody sends to: its recorders run until killed.
        const std::string quiet = "udp://239.9.9.9:5001";
        auto config = [](const std::string& uid) {
            return platform::makeRecord({{"uid", uid}, {"packetizer", "lor"}});
        };
        auto record = [&](const std::string& uid, const std::string& name, platform::Logger& logger) {
            dvr::ffmpegRunDVR(config(uid), quiet, name, channels, logger);
        };
        auto last = [] { return sharedState::state().pipes.snapshot().back(); };

        record("c1", "720p", log.logger());
        auto first = last();
        Json ids = Json::array({first->pid()});
        auto entry = channels.at("c1");

        // Asked again, for the same output, from another source too: the one
        // that runs stays, once in each list.
        for (const std::string& source : {quiet, std::string("rtmp://127.0.0.1:1925/c1/720p")}) {
            CapturedLog again;
            dvr::ffmpegRunDVR(config("c1"), source, "720p", channels, again.logger());
            EXPECT_EQ(again.lines(),
                      std::vector<std::string>{"DVR: DVR/c1/720p/%Y%m%d-%H%M%S.mp4 is recorded already by PID " +
                                               std::to_string(first->pid()) + ": no second recorder"});
            EXPECT_EQ(sharedState::state().pipes.size(), 1u);
            EXPECT_EQ(entry->dvrPids, ids);
            EXPECT_EQ(entry->pidList, ids);
        }
        // An entry that lacks it gets it back.
        platform::locked([&] {
            entry->dvrPids = Json::array();
            entry->pidList = Json::array({1});
        });
        record("c1", "720p", log.logger());
        EXPECT_EQ(sharedState::state().pipes.size(), 1u);
        EXPECT_EQ(entry->dvrPids, ids);
        EXPECT_EQ(entry->pidList, Json::array({1, first->pid()}));

        // Another output of the channel, the same name in another channel:
        // recorders of their own.
        record("c1", "480p", log.logger());
        record("c2", "720p", log.logger());
        EXPECT_EQ(sharedState::state().pipes.size(), 3u);
        EXPECT_EQ(channels.at("c2")->dvrPids, Json::array({last()->pid()}));

        // Once it has ended, the output gets a new one.
        first->kill();
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return first->collected(); }));
        record("c1", "720p", log.logger());
        EXPECT_EQ(sharedState::state().pipes.size(), 4u);
        EXPECT_NE(last(), first);
        EXPECT_EQ(last()->args().back(), "DVR/c1/720p/%Y%m%d-%H%M%S.mp4");

        // Many callers at once for one output (starts of the same channel on
        // several workers, the watchdog): one recorder, listed once.
        std::vector<std::thread> callers;
        for (int i = 0; i < 16; ++i) callers.emplace_back([&] { record("c3", "720p", log.logger()); });
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(sharedState::state().pipes.size(), 5u);
        EXPECT_EQ(channels.at("c3")->dvrPids, Json::array({last()->pid()}));
        EXPECT_EQ(channels.at("c3")->pidList, Json::array({last()->pid()}));
    });
}

// ---- real recordings ------------------------------------------------------

bool portOpen(int port) {
    std::string probe = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null";
    return std::system(probe.c_str()) == 0;
}

std::vector<fs::path> segmentsIn(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Whether ffprobe reads a video stream and a duration from the file.
bool playable(const fs::path& file, const fs::path& scratch) {
    platform::StartOptions o;
    o.args = {"ffprobe", "-v",      "error",      "-show_entries", "stream=codec_type:format=duration",
              "-of",     "csv=p=0", file.string()};
    o.out = platform::Redirect::file(scratch.string(), false);
    o.err = platform::Redirect::null();
    if (platform::ChildProcess::start(o)->wait() != 0) return false;
    std::string report = vumdak::test::readFile(scratch.string());
    return report.find("video") != std::string::npos && report.find("audio") != std::string::npos;
}

// The media-server stand-in, installed under dir; whether it listens.
bool startStandin(const TempDir& dir) {
    std::string srs = dir / "srs";
    std::string install = "bash " VUMDAK_SOURCE_DIR "/tools/srs-standin/make-install.sh " + srs + " 8080 >/dev/null";
    if (std::system(install.c_str()) != 0) return false;
    if (std::system(("cd " + srs + " && objs/srs -c conf/server.conf").c_str()) != 0) return false;
    return waitFor(vumdak::test::kChildWait, [] { return portOpen(1915) && portOpen(1925); });
}

// A publisher of a test stream to address, which begins delay seconds after
// its start; the address stands in its argument list as its output, as in a
// runner's child.
sharedState::Pipe publishTo(const std::string& address, int delay = 0) {
    std::vector<std::string> args = {"bash", "-c", "sleep \"$0\"; exec ffmpeg \"$@\"", std::to_string(delay)};
    for (const char* arg : {"-hide_banner", "-loglevel", "error", "-re",
                            "-f",           "lavfi",     "-i",    "testsrc=size=320x180:rate=25",
                            "-f",           "lavfi",     "-i",    "sine=f=440",
                            "-t",           "600",       "-c:v",  "libx264",
                            "-preset",      "ultrafast", "-g",    "25",
                            "-pix_fmt",     "yuv420p",   "-c:a",  "aac",
                            "-b:a",         "64k",       "-f",    "flv"})
        args.push_back(arg);
    args.push_back(address);
    return platform::ChildProcess::start(args);
}

TEST_F(Dvr, RecordsPlayableSegmentsAlsoRightAfterAStop) {
    vumdak::test::inSandbox([&] {
        ASSERT_TRUE(startStandin(dir));

        auto publisher = publishTo("rtmp://127.0.0.1:1925/chan1/720p");

        auto config = platform::makeRecord({{"uid", "chan1"}, {"packetizer", "lorA"}});
        dvr::ffmpegRunDVR(config, "rtmp://127.0.0.1:1925/chan1/720p", "720p", channels, log.logger());
        dvr::ffmpegRunDVR(config, "rtmp://127.0.0.1:1925/chan1/720p", "copy", channels, log.logger());
        auto pipes = sharedState::state().pipes.snapshot();
        ASSERT_EQ(pipes.size(), 2u);
        auto entry = channels.at("chan1");
        Json ids = Json::array({pipes[0]->pid(), pipes[1]->pid()});
        EXPECT_EQ(entry->pidList, ids);
        EXPECT_EQ(entry->dvrPids, ids);

        // Two closed segments and the one being written.
        for (const char* name : {"720p", "copy"})
            ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
                return segmentsIn(fs::path(dir.path()) / "DVR/chan1" / name).size() >= 3;
            })) << name;

        auto checkFolder = [&](const char* name) {
            auto segments = segmentsIn(fs::path(dir.path()) / "DVR/chan1" / name);
            EXPECT_GE(segments.size(), 3u) << name;
            for (const auto& s : segments) {
                EXPECT_TRUE(std::regex_match(s.filename().string(), std::regex(R"(\d{8}-\d{6}\.mp4)"))) << s;
                EXPECT_TRUE(playable(s, dir / "probe.txt")) << s << " is not playable";
            }
        };

        // Stop one: it closes its segment on SIGINT and is gone from pipes.
        childControl::ffmpegStopPid(Json::array({pipes[0]->pid()}), log.logger());
        EXPECT_TRUE(pipes[0]->collected());
        EXPECT_NE(pipes[0]->poll(), -SIGKILL) << "the recorder was killed before it closed its segment";
        EXPECT_EQ(sharedState::state().pipes.snapshot(), std::vector<sharedState::Pipe>{pipes[1]});
        checkFolder("720p");

        // Stop all: the same for the other, whose handle stays, also when
        // what it reads is published by a child that is stopped with it (a
        // relayed output): once its publisher is gone, the media server
        // sends the recorder nothing more, not even an end of stream.
        sharedState::state().pipes.append(publisher);
        childControl::ffmpegStopAll(log.logger());
        EXPECT_TRUE(pipes[1]->collected());
        EXPECT_NE(pipes[1]->poll(), -SIGKILL) << "the recorder was killed before it closed its segment";
        EXPECT_EQ(publisher->wait(), -SIGKILL);
        EXPECT_EQ(sharedState::state().pipes.size(), 2u);
        checkFolder("copy");

        publisher->kill();
        publisher->wait();
    });
}

TEST_F(Dvr, ARecorderLeftFromAnEarlierPublisherClosesAtOnceForTheNewSessionsOwn) {
    // Its connection to the media server is ended through pidfd_getfd.
    if (!vumdak::test::childSocketsReachable()) GTEST_SKIP() << "pidfd_getfd is refused here";
    vumdak::test::inSandbox([&] {
        ASSERT_TRUE(startStandin(dir));
        const std::string address = "rtmp://127.0.0.1:1915/chan1/main";
        const fs::path folder = fs::path(dir.path()) / "DVR/chan1/main";
        auto config = platform::makeRecord({{"uid", "chan1"}, {"packetizer", "x"}});
        auto first = publishTo(address);
        sharedState::state().pipes.append(first);
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), first);
        auto earlier = dvr::liveRecorderOf("chan1", "main");
        ASSERT_TRUE(earlier);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return segmentsIn(folder).size() >= 2; }));

        // Its publisher ends; the media server sends the recorder nothing
        // more, and a SIGINT alone would not end it.
        first->kill();
        first->wait();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto before = segmentsIn(folder);

        // A new publisher that publishes only well after any wait for its
        // first packet would have given up.
        auto second = publishTo(address, 25);
        sharedState::state().pipes.append(second);
        const auto began = std::chrono::steady_clock::now();
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), second);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, dvr::recorderGrace) << "the earlier recorder did not close at once";
        EXPECT_TRUE(earlier->collected());
        EXPECT_NE(earlier->poll(), -SIGKILL) << "the earlier recorder was killed, its open segment lost";
        auto recorder = dvr::liveRecorderOf("chan1", "main");
        ASSERT_TRUE(recorder);
        EXPECT_NE(recorder, earlier);
        const Json dvrPids = channels.at("chan1")->dvrPids;
        EXPECT_NE(std::find(dvrPids.begin(), dvrPids.end(), Json(recorder->pid())), dvrPids.end()) << dvrPids;
        // Every segment of the earlier session is closed, the open one too.
        EXPECT_EQ(segmentsIn(folder), before);
        for (const auto& s : before) EXPECT_TRUE(playable(s, dir / "probe.txt")) << s << " is not playable";

        // The new session is recorded by that recorder alone, once it comes.
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return segmentsIn(folder).size() >= before.size() + 2; }));
        EXPECT_EQ(dvr::liveRecorderOf("chan1", "main"), recorder);
        std::size_t recorders = 0;
        for (const auto& child : sharedState::state().pipes.snapshot()) recorders += dvr::isRecorder(*child);
        EXPECT_EQ(recorders, 2u) << "more than one recorder of the new session";
        auto now = segmentsIn(folder);
        EXPECT_TRUE(playable(now[before.size()], dir / "probe.txt")) << now[before.size()] << " is not playable";
    });
}

// A stand-in recorder for the callers of one output: it writes its id to
// `started` when it starts and ends moments after its SIGINT, or, held,
// ignores it.
// onInt: what it does at its SIGINT ("''": nothing, as a recorder that
// gets no packet). Each start writes a line: its id and the second it
// started in, named as a segment would be.
void fakeRecorders(const TempDir& bin, const fs::path& started, const std::string& onInt = "sleep 0.2; exit 0") {
    // The handler first: whatever it forks from then on shows it is set.
    vumdak::test::writeFile(bin / "ffmpeg", "#!/bin/sh\ntrap " + (onInt == "''" ? onInt : "'" + onInt + "'") +
                                                " INT\necho $$ $(date +%Y%m%d-%H%M%S) >> " + started.string() +
                                                "\nwhile :; do sleep 0.05; done\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    vumdak::test::prependPath(bin.path());
}

// A publisher of address for the recorders' callers: a child whose output
// it is, as a runner's child's.
sharedState::Pipe fakePublisher(const std::string& address) {
    auto child = platform::ChildProcess::start({"sh", "-c", "exec sleep 60", "publisher", address});
    sharedState::state().pipes.append(child);
    return child;
}

// One that holds a connection to the media server of the fixtures' address
// (a Listener on 127.0.0.1:1915 in the test's sandbox stands in for it), as
// a publisher that the server took, or is refusing, does; one of
// fakePublisher's is still reading its input. Returned once the connection
// is established.
sharedState::Pipe connectedPublisher(const std::string& address) {
    auto child = platform::ChildProcess::start(
        {"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/1915 && exec sleep 60", "publisher", address});
    sharedState::state().pipes.append(child);
    EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return child->connectedTo("127.0.0.1", 1915) == true; }))
        << "the stand-in publisher did not connect";
    return child;
}

// The recorders of the output that run now, as /proc shows them: children
// of this process (a recorder's own shell forks copies of itself for a
// moment) that have not ended.
std::vector<pid_t> runningRecorders(const std::string& target) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = vumdak::test::readFile(e.path() / "cmdline");
        std::string stat = vumdak::test::readFile(e.path() / "stat");
        auto close = stat.rfind(") ");
        if (close == std::string::npos || !cmdline.ends_with(target + std::string(1, '\0'))) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent && state != 'Z' && parent == ::getpid()) found.push_back(std::stoi(name));
    }
    return found;
}

TEST_F(Dvr, CallersAtOnceNeverLeaveTwoRecordersOfOneOutput) {
    vumdak::test::inSandbox([&] {
        TempDir bin;
        const fs::path started = dir / "started";
        fakeRecorders(bin, started);
        const std::string address = "rtmp://127.0.0.1:1915/c1/main", target = "DVR/c1/main/%Y%m%d-%H%M%S.mp4";
        auto config = platform::makeRecord({{"uid", "c1"}, {"packetizer", "x"}});
        // Left from an earlier publisher, which has ended.
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger());
        auto earlier = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(earlier);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return !runningRecorders(target).empty(); }));

        // Starts of the channel with their new publishers, the watchdog and
        // a stop of the earlier recorder, all at once, while a watcher
        // counts the recorders that run.
        std::atomic<bool> done{false};
        std::atomic<std::size_t> most{0};
        std::thread watcher([&] {
            while (!done) most = std::max(most.load(), runningRecorders(target).size());
        });
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i)
            callers.emplace_back([&] {
                dvr::Handovers start;
                dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), fakePublisher(address));
            });
        for (int i = 0; i < 2; ++i)
            callers.emplace_back([&] { dvr::ffmpegRunDVR(config, address, "main", channels, log.logger()); });
        // The stop may come once a hand-over has ended the earlier recorder
        // and its start is over: an id that has ended fails the stop, as it
        // fails every stop, once the rest is stopped.
        std::string stopFailure;
        callers.emplace_back([&] {
            try {
                childControl::ffmpegStopPid(Json::array({earlier->pid()}), log.logger());
            } catch (const platform::Error& e) {
                stopFailure = e.what();
            }
        });
        for (auto& caller : callers) caller.join();
        if (!stopFailure.empty())
            EXPECT_EQ(stopFailure, "no process with id " + std::to_string(earlier->pid())) << stopFailure;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        done = true;
        watcher.join();

        EXPECT_EQ(most.load(), 1u) << "two recorders of one output ran at once";
        EXPECT_TRUE(earlier->collected());
        auto recorder = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(recorder);
        EXPECT_NE(recorder, earlier);
        EXPECT_EQ(runningRecorders(target), std::vector<pid_t>{recorder->pid()});
        const Json dvrPids = channels.at("c1")->dvrPids;
        EXPECT_NE(std::find(dvrPids.begin(), dvrPids.end(), Json(recorder->pid())), dvrPids.end()) << dvrPids;
    });
}

TEST_F(Dvr, AHandOverWhosePublisherEndsMeanwhileStartsNoRecorderAndKillsNothing) {
    vumdak::test::inSandbox([&] {
        TempDir bin;
        fakeRecorders(bin, dir / "started", "''");
        const std::string address = "rtmp://127.0.0.1:1915/c1/main";
        auto config = platform::makeRecord({{"uid", "c1"}, {"packetizer", "x"}});
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger());
        auto earlier = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(earlier);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return !platform::descendants(earlier->pid()).empty(); }));

        // The earlier recorder holds no connection that could be ended: it
        // would close at the new publisher's first packet, and that
        // publisher ends first.
        auto publisher = fakePublisher(address);
        std::thread ending([&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            publisher->kill();
        });
        const auto began = std::chrono::steady_clock::now();
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), publisher);
        const auto took = std::chrono::steady_clock::now() - began;
        ending.join();
        EXPECT_LT(took, dvr::recorderGrace) << "the hand-over waited on after its publisher had ended";
        // Killed, it would lose its open segment: it waits for a packet, a
        // start again or a stop, as the output's recorder.
        EXPECT_FALSE(earlier->poll()) << "the earlier recorder was killed";
        EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), earlier);
        EXPECT_EQ(vumdak::test::splitLines(vumdak::test::readFile(dir / "started")).size(), 1u)
            << "a recorder of a session that has ended";
        // A stop gives it its grace.
        childControl::ffmpegStopPid(Json::array({earlier->pid()}), log.logger());
        EXPECT_TRUE(earlier->collected());
    });
}

TEST_F(Dvr, TheWatchdogWaitsForAStopThatIsEndingTheRecorder) {
    vumdak::test::inSandbox([&] {
        TempDir bin;
        const fs::path started = dir / "started";
        fakeRecorders(bin, started);
        const std::string address = "rtmp://127.0.0.1:1915/c1/main";
        auto config = platform::makeRecord({{"uid", "c1"}, {"packetizer", "x"}});
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger());
        auto dying = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(dying);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return !platform::descendants(dying->pid()).empty(); }));

        // A stop ends it, and the watchdog asks for the output meanwhile:
        // the dying recorder is not the output's, a new one follows the stop.
        std::thread stop([&] { childControl::ffmpegStopPid(Json::array({dying->pid()}), log.logger()); });
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            auto pipes = sharedState::state().pipes.snapshot();
            return std::find(pipes.begin(), pipes.end(), dying) == pipes.end();
        }));
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger());
        stop.join();
        EXPECT_TRUE(dying->collected());
        auto recorder = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(recorder);
        EXPECT_NE(recorder, dying);

        // The stop is over for whoever waits for the channel's stops.
        const auto began = std::chrono::steady_clock::now();
        dvr::awaitStops("c1");
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    });
}

// ---- one owner per output -------------------------------------------------

// The stand-in recorders' set-up of the tests below: the earlier recorder of
// c1/main, started with no publisher (as one left from an earlier one), and
// running its loop, its SIGINT handler set.
class Owners : public Dvr {
protected:
    sharedState::Pipe earlierRecorder(const std::string& onInt = "sleep 0.2; exit 0") {
        fakeRecorders(bin, started, onInt);
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger());
        auto earlier = dvr::liveRecorderOf("c1", "main");
        EXPECT_TRUE(earlier);
        if (!earlier) return nullptr;
        EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return !platform::descendants(earlier->pid()).empty(); }));
        return earlier;
    }
    // The recorders' starts, once n have written theirs (a moment after
    // their start).
    std::vector<std::string> starts(std::size_t n = 0) {
        waitFor(std::chrono::seconds(5),
                [&] { return vumdak::test::splitLines(vumdak::test::readFile(started)).size() >= n; });
        return vumdak::test::splitLines(vumdak::test::readFile(started));
    }
    // Until the hand-over has asked the earlier recorder to close.
    bool handOverBegun(const CapturedLog& of) {
        return waitFor(vumdak::test::kChildWait, [&] {
            for (const auto& line : of.lines())
                if (line.find("from an earlier publisher") != std::string::npos) return true;
            return false;
        });
    }
    std::string keptLine(const sharedState::Pipe& recorder) {
        return "DVR: " + target + " is recorded already by PID " + std::to_string(recorder->pid()) +
               ": no second recorder";
    }

    TempDir bin;
    const fs::path started = dir / "started";
    const std::string address = "rtmp://127.0.0.1:1915/c1/main", target = "DVR/c1/main/%Y%m%d-%H%M%S.mp4";
    platform::Record config = platform::makeRecord({{"uid", "c1"}, {"packetizer", "x"}});
};

TEST_F(Owners, AHandOverHoldsTheOutputUntilItsNewRecorderRuns) {
    // Called alone, the hand-over runs in the call; in a channel start, in a
    // thread of its own beside the start's later children: it holds the
    // output there too.
    for (const bool inStart : {false, true}) {
        SCOPED_TRACE(inStart ? "in a channel start" : "called alone");
        vumdak::test::inSandbox([&] {
            auto earlier = earlierRecorder("sleep 1.5; exit 0");
            ASSERT_TRUE(earlier);
            auto publisher = fakePublisher(address);
            std::atomic<bool> called{false};
            std::thread start([&] {
                std::optional<dvr::Handovers> handovers;
                if (inStart) handovers.emplace();
                dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), publisher);
                called = true;
            });
            ASSERT_TRUE(handOverBegun(log));
            if (inStart) ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return called.load(); }));
            // The watchdog asks while the earlier recorder closes: it finds
            // the new session's recorder once the hand-over is done.
            CapturedLog watchdog;
            dvr::ffmpegRunDVR(config, address, "main", channels, watchdog.logger());
            start.join();
            auto recorder = dvr::liveRecorderOf("c1", "main");
            ASSERT_TRUE(recorder);
            EXPECT_NE(recorder, earlier);
            EXPECT_EQ(watchdog.lines(), std::vector<std::string>{keptLine(recorder)});
            EXPECT_EQ(starts(2).size(), 2u);
            childControl::ffmpegStopAll(log.logger());
            fs::remove(started);
        });
    }
}

TEST_F(Owners, AnEarlierRecorderIsOneThatNoOlderChildStillPublishesFor) {
    vumdak::test::inSandbox([&] {
        auto earlier = earlierRecorder();
        ASSERT_TRUE(earlier);
        auto older = fakePublisher(address);
        auto newer = fakePublisher(address);
        // A start of the newer publisher: the older one still publishes, so
        // the recorder may be its session's, and it stays.
        CapturedLog second;
        dvr::ffmpegRunDVR(config, address, "main", channels, second.logger(), newer);
        EXPECT_EQ(second.lines(), std::vector<std::string>{keptLine(earlier)});
        EXPECT_FALSE(earlier->poll());
        // A start of the older one: nothing started before it publishes, so
        // the recorder is left from an earlier publisher.
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), older);
        EXPECT_TRUE(earlier->collected());
        auto recorder = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(recorder);
        EXPECT_NE(recorder, earlier);
    });
}

TEST_F(Owners, TheNewRecorderStartsAfterTheSecondTheEarlierOneOpenedASegmentIn) {
    vumdak::test::inSandbox([&] {
        // At its SIGINT it opens a segment of that second, as a recorder
        // whose next packet begins one, and closes it.
        auto earlier = earlierRecorder("echo x > DVR/c1/main/$(date +%Y%m%d-%H%M%S).mp4; exit 0");
        ASSERT_TRUE(earlier);
        // Early in a second, so that the whole hand-over fits in it.
        ASSERT_TRUE(waitFor(std::chrono::seconds(5), [] {
            auto now = std::chrono::system_clock::now().time_since_epoch();
            return now - std::chrono::floor<std::chrono::seconds>(now) < std::chrono::milliseconds(150);
        }));
        auto publisher = fakePublisher(address);
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), publisher);
        auto segments = segmentsIn(dir / "DVR/c1/main");
        ASSERT_EQ(segments.size(), 1u);
        const std::string opened = segments[0].stem();
        auto lines = starts(2);
        ASSERT_EQ(lines.size(), 2u);
        const std::string newStart = lines[1].substr(lines[1].find(' ') + 1);
        EXPECT_GT(newStart, opened) << "the new recorder started in the second of the earlier one's last segment";
    });
}

TEST_F(Owners, AHandOverThatGetsNoPacketWaitsItsBoundThenRecordsBesideTheEarlierRecorder) {
    vumdak::test::inSandbox([&] {
        // No packet comes to the earlier recorder: its SIGINT waits.
        auto earlier = earlierRecorder("''");
        ASSERT_TRUE(earlier);
        auto publisher = fakePublisher(address);
        std::atomic<bool> returned{false};
        const auto began = std::chrono::steady_clock::now();
        // Where the build has named points, the earlier recorder opens a
        // segment right before the new one starts beside it, as at a
        // segment's end: the new recorder starts in a later second.
        namespace points = platform::syncPoints;
        const bool held = points::compiledIn();
        if (held) points::hold("dvr.handover.beside");
        std::thread start([&] {
            dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), publisher);
            returned = true;
        });
        std::string opened;
        if (held) {
            EXPECT_TRUE(points::awaitHeld("dvr.handover.beside", std::chrono::seconds(60)));
            waitFor(std::chrono::seconds(5), [] {
                auto now = std::chrono::system_clock::now().time_since_epoch();
                return now - std::chrono::floor<std::chrono::seconds>(now) < std::chrono::milliseconds(150);
            });
            const std::time_t at = std::time(nullptr);
            std::tm local{};
            char name[32];
            ::localtime_r(&at, &local);
            std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &local);
            opened = name;
            vumdak::test::writeFile(fs::path(dir / "DVR/c1/main") / (opened + ".mp4"), "media");
            points::release("dvr.handover.beside");
        }
        const bool inTime = waitFor(std::chrono::seconds(60), [&] { return returned.load(); });
        const auto took = std::chrono::steady_clock::now() - began;
        if (!inTime) publisher->kill();  // the call ends once its publisher has
        start.join();
        ASSERT_TRUE(inTime) << "the hand-over waited past its bound";
        EXPECT_GE(took, std::chrono::seconds(19));
        EXPECT_FALSE(earlier->poll()) << "the earlier recorder was killed, its open segment lost";
        auto recorder = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(recorder);
        EXPECT_NE(recorder, earlier);
        const auto startLines = starts(2);
        ASSERT_EQ(startLines.size(), 2u);
        if (held) {
            points::clear();
            EXPECT_GT(startLines[1].substr(startLines[1].find(' ') + 1), opened)
                << "the new recorder started in the second of the earlier one's last segment";
        }
        // The earlier recorder stopped alone while the new one writes its
        // first segment, still empty: that file stays. The earlier one never
        // closes; it is killed after its grace, and the log names what it
        // lost.
        const fs::path open = dir / "DVR/c1/main/20200101-000002.mp4";
        vumdak::test::writeFile(open, "");
        CapturedLog stop;
        childControl::ffmpegStopPid(Json::array({earlier->pid()}), stop.logger());
        EXPECT_TRUE(earlier->collected());
        EXPECT_TRUE(fs::exists(open)) << "an empty segment was removed while a recorder of the output ran";
        const auto lines = stop.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.starts_with("DVR: warning: PID " + std::to_string(earlier->pid()) +
                                                            " did not close its segment DVR/c1/main/") &&
                                           line.ends_with(" within its grace: killed, that segment has no index");
                                }),
                  1)
            << ::testing::PrintToString(lines);
        // A stop-all ends the other; then the empty file goes.
        childControl::ffmpegStopAll(log.logger());
        EXPECT_TRUE(recorder->collected());
        EXPECT_FALSE(fs::exists(open));
    });
}

TEST_F(Owners, AStopIsOverForEveryoneOnceItAnswers) {
    vumdak::test::inSandbox([&] {
        auto recorder = earlierRecorder();
        ASSERT_TRUE(recorder);
        auto publisher = fakePublisher(address);
        const Json ids = Json::array({publisher->pid(), recorder->pid()});
        EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids);
        // Nothing is left being stopped: a stop of the same ids finds
        // nothing, and a start or the watchdog waits for nothing.
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), Json::array());
        dvr::awaitStops("c1");
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger());
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
        EXPECT_TRUE(dvr::liveRecorderOf("c1", "main"));
    });
}

// A stop that meets a hand-over: it names the new publisher or the earlier
// recorder while the earlier one closes, or the publisher once the new
// recorder runs while the start is under way. No recorder of the new
// session runs once the stop and the start are over.
TEST_F(Owners, AStopThatMeetsAHandOverEndsIt) {
    enum class Named { Publisher, Earlier };
    struct Case {
        const char* what;
        Named named;
        bool newRecorderRuns;  // the stop comes once the new recorder runs
    };
    const Case cases[] = {{"the publisher while the earlier recorder closes", Named::Publisher, false},
                          {"the earlier recorder while it closes", Named::Earlier, false},
                          {"the publisher once the new recorder runs", Named::Publisher, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vumdak::test::inSandbox([&] {
            auto earlier = earlierRecorder(c.newRecorderRuns ? "sleep 0.2; exit 0" : "sleep 1.5; exit 0");
            ASSERT_TRUE(earlier);
            auto publisher = fakePublisher(address);
            std::atomic<bool> release{false};
            CapturedLog own;
            std::thread start([&] {
                dvr::Handovers handovers;
                dvr::ffmpegRunDVR(config, address, "main", channels, own.logger(), publisher);
                waitFor(vumdak::test::kChildWait, [&] { return release.load(); });
            });
            if (c.newRecorderRuns)
                ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
                    auto live = dvr::liveRecorderOf("c1", "main");
                    return live && live != earlier;
                }));
            else
                ASSERT_TRUE(handOverBegun(own));
            const Json ids = Json::array({(c.named == Named::Publisher ? publisher : earlier)->pid()});
            EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids);
            release = true;
            start.join();
            if (c.named == Named::Earlier || c.newRecorderRuns) {
                EXPECT_EQ(runningRecorders(target), std::vector<pid_t>{}) << "a recorder runs after the stop";
            }
            if (!c.newRecorderRuns) EXPECT_EQ(starts(2).size(), 1u) << "the overtaken hand-over started a recorder";
            childControl::ffmpegStopAll(log.logger());
            fs::remove(started);
        });
    }
}

TEST_F(Owners, OnceTheStartIsOverAStopOfThePublisherAloneLeavesTheRecorder) {
    vumdak::test::inSandbox([&] {
        auto earlier = earlierRecorder();
        ASSERT_TRUE(earlier);
        auto publisher = fakePublisher(address);
        {
            dvr::Handovers handovers;
            dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), publisher);
        }
        auto recorder = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(recorder);
        ASSERT_NE(recorder, earlier);
        childControl::ffmpegStopPid(Json::array({publisher->pid()}), log.logger());
        EXPECT_FALSE(recorder->poll());
    });
}

// A stop B that names the publisher that a stop A ends after A's recorder:
// B waits for A's ending, which keeps the publisher until the recorder has
// closed its segment.
TEST_F(Owners, AStopThatNamesWhatAnotherStopEndsWaitsForItInThatStopsOrder) {
    vumdak::test::inSandbox([&] {
        auto recorder = earlierRecorder(
            "sleep 1; if kill -0 $(cat publisher.pid) 2>/dev/null; then echo alive > publisher.state; fi; exit 0");
        ASSERT_TRUE(recorder);
        auto publisher = fakePublisher(address);
        vumdak::test::writeFile(dir / "publisher.pid", std::to_string(publisher->pid()));
        std::thread stopA([&] {
            childControl::ffmpegStopPid(Json::array({publisher->pid(), recorder->pid()}), log.logger());
        });
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            auto pipes = sharedState::state().pipes.snapshot();
            return std::find(pipes.begin(), pipes.end(), recorder) == pipes.end();
        }));
        const Json ids = Json::array({publisher->pid()});
        EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids);
        EXPECT_TRUE(publisher->collected()) << "the second stop answered while the publisher ran";
        EXPECT_TRUE(recorder->collected());
        EXPECT_EQ(recorder->poll(), 0) << "the recorder was killed";
        EXPECT_TRUE(fs::exists(dir / "publisher.state")) << "the publisher was killed before the recorder had closed";
        stopA.join();
    });
}

TEST_F(Owners, ARecorderStoppedBeforeItWroteLeavesNoEmptySegment) {
    vumdak::test::inSandbox([&] {
        fs::create_directories(dir / "DVR/c1/main");
        vumdak::test::writeFile(dir / "DVR/c1/main/20200101-000000.mp4", "media");
        // It opens its first segment at once and ends before it writes.
        auto recorder = earlierRecorder("exit 0");
        ASSERT_TRUE(recorder);
        vumdak::test::writeFile(dir / "DVR/c1/main/20200101-000001.mp4", "");
        childControl::ffmpegStopPid(Json::array({recorder->pid()}), log.logger());
        EXPECT_EQ(segmentsIn(dir / "DVR/c1/main"), std::vector<fs::path>{dir / "DVR/c1/main/20200101-000000.mp4"});
    });
}

}  // namespace

// A segment holds one session: wherever the publisher of a recorded output
// changes, the recording is handed over. A start that publishes the output
// anew without recording it ends the earlier recorder and starts none; a
// publisher that ends while another child publishes the output hands it over
// to that child's session.
TEST_F(Owners, ANewPublisherOfARecordedOutputEndsTheEarlierRecordersSegment) {
    vumdak::test::inSandbox([&] {
        auto earlier = earlierRecorder();
        ASSERT_TRUE(earlier);
        auto publisher = fakePublisher(address);
        {
            dvr::Handovers start;
            dvr::publishedAnew(config, address, "main", channels, log.logger(), publisher);
        }
        EXPECT_TRUE(earlier->collected()) << "the earlier recorder goes on into the new session";
        EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), nullptr);
        EXPECT_EQ(starts(1).size(), 1u);
        const std::string said = "DVR: " + target + " was recorded by PID " + std::to_string(earlier->pid()) +
                                 " from an earlier publisher: it closes its segment; the output is not recorded";
        const auto lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << ::testing::PrintToString(lines);
        // An output never recorded: nothing, not even its folder.
        dvr::publishedAnew(config, "rtmp://127.0.0.1:1915/c1/other", "other", channels, log.logger(), publisher);
        EXPECT_FALSE(fs::exists(dir / "DVR/c1/other"));
    });
}

TEST_F(Owners, APublisherThatEndsHandsItsOutputToTheChildStillPublishingIt) {
    vumdak::test::inSandbox([&] {
        vumdak::test::Listener server(1915);
        ASSERT_TRUE(server.ok());
        fakeRecorders(bin, started);
        auto first = connectedPublisher(address);
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), first);
        auto earlier = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(earlier);
        // Its handler set, as a recorder's own is from its start.
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return !platform::descendants(earlier->pid()).empty(); }));
        // A second publisher of the output (a second start of the channel),
        // still reading its input: the recorder stays, the first still
        // publishes.
        auto second = fakePublisher(address);
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), second);
        EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), earlier);
        // A third, which the media server refuses while the first publishes,
        // ends: the recorder records the first's session on.
        auto third = connectedPublisher(address);
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), third);
        third->kill();
        third->wait();
        // The first ends (killed from outside): the second's session gets a
        // recorder of its own.
        first->kill();
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            auto live = dvr::liveRecorderOf("c1", "main");
            return live && live != earlier;
        })) << "the recorder carries the second session on in its segment";
        EXPECT_TRUE(earlier->collected());
        EXPECT_EQ(starts(2).size(), 2u) << "a recorder started for the session of a publisher that was refused";
        // The second ends, no child publishes the output: its recorder stays,
        // waiting, as after a stop of a publisher alone.
        auto recorder = dvr::liveRecorderOf("c1", "main");
        second->kill();
        second->wait();
        EXPECT_FALSE(recorder->poll());
    });
}

// An empty segment a recorder leaves when it ends by itself (killed from
// outside, its input gone) is removed once no recorder of the output runs.
TEST_F(Owners, ARecorderThatEndsByItselfLeavesNoEmptySegment) {
    vumdak::test::inSandbox([&] {
        auto recorder = earlierRecorder();
        ASSERT_TRUE(recorder);
        const fs::path empty = dir / "DVR/c1/main/20200101-000001.mp4", full = dir / "DVR/c1/main/20200101-000000.mp4";
        vumdak::test::writeFile(full, "media");
        vumdak::test::writeFile(empty, "");
        ::kill(recorder->pid(), SIGKILL);
        EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return !fs::exists(empty); }));
        EXPECT_TRUE(fs::exists(full));
    });
}

// A stand-in recorder that reads a TCP connection to a local listener, as a
// recorder reads the media server: a SIGINT waits for its next line, and it
// closes its segment at the end of the stream; one that ignores the end goes
// on until it is killed.
class Connected : public Owners {
protected:
    void SetUp() override {
        if (!vumdak::test::childSocketsReachable()) GTEST_SKIP() << "pidfd_getfd is refused here";
        Owners::SetUp();
    }
    sharedState::Pipe connectedRecorder(bool closesAtEnd) {
        listener_.emplace(0);
        EXPECT_TRUE(listener_->ok());
        const int port = listener_->port();
        vumdak::test::writeFile(bin / "ffmpeg", "#!/bin/bash\ntrap : INT\necho $$ $(date +%Y%m%d-%H%M%S) >> " +
                                                    started.string() + "\nexec 3<>/dev/tcp/127.0.0.1/" +
                                                    std::to_string(port) +
                                                    "\nwhile :; do\n  read -r -u 3 line; rc=$?\n"
                                                    "  [ $rc -gt 128 ] && continue\n  [ $rc -ne 0 ] && break\ndone\n" +
                                                    (closesAtEnd ? "" : "while :; do sleep 0.05; done\n") + "exit 0\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        vumdak::test::prependPath(bin.path());
        dvr::ffmpegRunDVR(config, address, "main", channels, log.logger());
        auto earlier = dvr::liveRecorderOf("c1", "main");
        EXPECT_TRUE(earlier);
        if (!earlier) return nullptr;
        // Connected once its socket shows among its descriptors.
        EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            std::error_code missing;
            for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(earlier->pid()) + "/fd", missing))
                if (fs::read_symlink(fd.path(), missing).string().starts_with("socket:")) return true;
            return false;
        }));
        return earlier;
    }
    std::optional<vumdak::test::Listener> listener_;  // its connections are never served
};

// The hand-over ends the earlier recorder's connection: it closes its
// segment at that end of stream, at once; one that does not close is killed
// at the end of its grace, which the log says. The new recorder follows.
TEST_F(Connected, TheEarlierRecorderClosesAtTheEndOfItsConnectionOrIsKilledAfterItsGrace) {
    for (const bool closesAtEnd : {true, false}) {
        SCOPED_TRACE(closesAtEnd ? "it closes at the end of the stream" : "it ignores the end of the stream");
        vumdak::test::inSandbox([&] {
            auto earlier = connectedRecorder(closesAtEnd);
            ASSERT_TRUE(earlier);
            auto publisher = fakePublisher(address);
            const auto began = std::chrono::steady_clock::now();
            dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), publisher);
            const auto took = std::chrono::steady_clock::now() - began;
            ASSERT_TRUE(earlier->collected());
            const auto killedLine = "DVR: warning: " + target + ": PID " + std::to_string(earlier->pid()) +
                                    " did not close its segment in time: killed, its segment ";
            const auto lines = log.lines();
            const bool killed = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.starts_with(killedLine) && line.ends_with(" has no index");
            });
            if (closesAtEnd) {
                EXPECT_EQ(earlier->poll(), 0);
                EXPECT_FALSE(killed);
                EXPECT_LT(took, dvr::recorderGrace) << "it did not close at the end of its stream";
            } else {
                EXPECT_EQ(earlier->poll(), -SIGKILL);
                EXPECT_TRUE(killed) << ::testing::PrintToString(lines);
                EXPECT_GE(took, dvr::recorderGrace);
            }
            auto recorder = dvr::liveRecorderOf("c1", "main");
            ASSERT_TRUE(recorder);
            EXPECT_NE(recorder, earlier);
            EXPECT_EQ(starts(2).size(), 2u);
            for (const auto& child : sharedState::state().pipes.snapshot())
                child->kill();  // neither closes at a SIGINT
            fs::remove(started);
        });
    }
}

// ---- races held at named points ---------------------------------------------

namespace points = platform::syncPoints;

// Each case holds the service's code at a named point, acts there, and lets
// it go on: what is tested is the order, not how fast anything ran.
class Windows : public Owners {
protected:
    void SetUp() override {
        if (!points::compiledIn()) GTEST_SKIP() << "this build has no named points";
        Owners::SetUp();
        points::arm();
    }
    void TearDown() override {
        points::clear();
        Owners::TearDown();
    }
    // A channel start of publisher, its hand-overs' window open until it
    // returns.
    std::thread startOf(const sharedState::Pipe& publisher, CapturedLog& own) {
        return std::thread([this, publisher, &own] {
            dvr::Handovers start;
            dvr::ffmpegRunDVR(config, address, "main", channels, own.logger(), publisher);
        });
    }
    bool held(const std::string& point) { return points::awaitHeld(point, vumdak::test::kChildWait); }
    // The recorder of the output that runs and is not `earlier`, once one does.
    sharedState::Pipe newRecorder(const sharedState::Pipe& earlier) {
        sharedState::Pipe found;
        waitFor(vumdak::test::kChildWait, [&] {
            found = dvr::liveRecorderOf("c1", "main");
            return found && found != earlier;
        });
        return found != earlier ? found : nullptr;
    }
};

// A stop of the new publisher that comes before the start has decided: the
// publisher counts as ended once the stop has taken it, whether its kill is
// still to come or over. Nothing is handed over; the earlier recorder stays,
// as after any stop of a publisher alone.
TEST_F(Windows, AStopThatTakesThePublisherBeforeTheDecisionLeavesNothingStarted) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the publisher killed" : "the publisher taken, its kill to come");
        vumdak::test::inSandbox([&] {
            auto earlier = earlierRecorder();
            ASSERT_TRUE(earlier);
            auto publisher = fakePublisher(address);
            points::hold("dvr.decide");
            CapturedLog own;
            auto start = startOf(publisher, own);
            ASSERT_TRUE(held("dvr.decide"));
            if (!killed) points::hold("dvr.stop.kill");
            const Json ids = Json::array({publisher->pid()});
            std::thread stop([&] { EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids); });
            if (killed) {
                stop.join();
            } else {
                ASSERT_TRUE(held("dvr.stop.kill"));
            }
            points::release("dvr.decide");
            start.join();
            points::release("dvr.stop.kill");
            if (!killed) stop.join();
            EXPECT_EQ(starts(1).size(), 1u) << "a recorder started for a stopped publisher";
            EXPECT_FALSE(earlier->poll()) << "the earlier recorder was ended by a stop that did not name it";
            EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), earlier);
            childControl::ffmpegStopAll(log.logger());
            fs::remove(started);
            points::clear();
            points::arm();
        });
    }
}

// A stop that comes while the start is under way, named at each point of its
// hand-over's window, ends the new session's recorder before the stop and
// the start answer; an earlier recorder that the hand-over has already ended
// is answered as stopped.
TEST_F(Windows, AStopInsideTheStartsWindowEndsWhatTheStartStarted) {
    enum class Named { Publisher, Earlier, NewRecorder };
    struct Case {
        const char* what;
        const char* point;  // where the start is held when the stop comes
        std::vector<Named> named;
    };
    const Case cases[] = {
        {"the publisher, the hand-over recorded and not yet begun", "dvr.handover.recorded", {Named::Publisher}},
        {"the earlier recorder, the hand-over recorded and not yet begun", "dvr.handover.recorded", {Named::Earlier}},
        {"the earlier recorder, closed, before the new recorder starts", "dvr.handover.closed", {Named::Earlier}},
        {"the publisher, the hand-over over and the start not returned", "dvr.start.returns", {Named::Publisher}},
        {"the earlier recorder, ended, and the start not returned", "dvr.start.returns", {Named::Earlier}},
        {"the new recorder and the ended earlier recorder, the start not returned",
         "dvr.start.returns",
         {Named::NewRecorder, Named::Earlier}},
        {"the publisher, then the ended earlier recorder, the start not returned",
         "dvr.start.returns",
         {Named::Publisher, Named::Earlier}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vumdak::test::inSandbox([&] {
            auto earlier = earlierRecorder();
            ASSERT_TRUE(earlier);
            auto publisher = fakePublisher(address);
            points::hold(c.point);
            CapturedLog own;
            auto start = startOf(publisher, own);
            ASSERT_TRUE(held(c.point));
            if (std::string(c.point) == "dvr.handover.closed")
                EXPECT_TRUE(earlier->collected()) << "the point of a closed earlier recorder came before it closed";
            Json ids = Json::array();
            for (const Named named : c.named) {
                sharedState::Pipe child = named == Named::Publisher ? publisher
                                          : named == Named::Earlier ? earlier
                                                                    : newRecorder(earlier);
                ASSERT_TRUE(child);
                ids.push_back(child->pid());
            }
            std::atomic<bool> answered{false};
            std::thread stop([&] {
                EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids);
                answered = true;
            });
            // The stop is answered before the start goes on, or once it has
            // returned (it waits for that start's recorder to end).
            waitFor(vumdak::test::kChildWait, [&] { return answered.load() || points::passes("dvr.stop.asked") > 0; });
            points::release(c.point);
            start.join();
            stop.join();
            // No recorder of the new session runs, as the process table
            // shows it; the earlier one, when the stop named it, has ended
            // too. A stop of the publisher alone before the hand-over began
            // leaves the earlier recorder unasked, as any stop of a
            // publisher alone does.
            const bool namesEarlier = std::count(c.named.begin(), c.named.end(), Named::Earlier) > 0;
            const auto running = runningRecorders(target);
            for (const pid_t pid : running)
                EXPECT_EQ(pid, earlier->pid()) << "a recorder of the new session runs after the stop and the start";
            if (namesEarlier) EXPECT_TRUE(earlier->collected());
            if (!namesEarlier && std::string(c.point) == "dvr.handover.recorded")
                EXPECT_FALSE(earlier->poll()) << "the hand-over asked the earlier recorder after a stop had met it";
            if (std::string(c.point) != "dvr.start.returns")
                EXPECT_EQ(starts(1).size(), 1u) << "the hand-over the stop met started a recorder";
            childControl::ffmpegStopAll(log.logger());
            fs::remove(started);
            points::clear();
            points::arm();
        });
    }
}

// Stop A names a recorder alone, which closes only at its next packet; stop
// B names what it records alone. B kills its publisher only once A's
// recorder has closed: killed first, the publisher would send it no packet,
// and the recorder's open segment would be lost at the end of its grace.
TEST_F(Windows, TwoStopsSplittingARecorderFromItsPublisherEndTheRecorderFirst) {
    vumdak::test::inSandbox([&] {
        auto recorder = earlierRecorder("while [ ! -e packet ]; do sleep 0.05; done; exit 0");
        ASSERT_TRUE(recorder);
        auto publisher = fakePublisher(address);
        std::thread stopA([&] {
            EXPECT_EQ(childControl::ffmpegStopPid(Json::array({recorder->pid()}), log.logger()),
                      Json::array({recorder->pid()}));
        });
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return points::passes("dvr.stop.asked") == 1; }));
        points::hold("dvr.stop.kill");
        std::thread stopB([&] {
            EXPECT_EQ(childControl::ffmpegStopPid(Json::array({publisher->pid()}), log.logger()),
                      Json::array({publisher->pid()}));
        });
        // B either waits for A's recorder or has come to its kill.
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            return points::passes("dvr.stop.awaitsReaders") > 0 || points::passes("dvr.stop.kill") > 0;
        }));
        EXPECT_EQ(points::passes("dvr.stop.kill"), 0) << "stop B came to kill the publisher while its reader closed";
        vumdak::test::writeFile(dir / "packet", "");
        points::release("dvr.stop.kill");
        stopA.join();
        stopB.join();
        EXPECT_EQ(recorder->poll(), 0) << "the recorder was killed, its open segment lost";
        EXPECT_TRUE(publisher->collected());
    });
}

// A stop-all answers once every ending under way has ended, also that of a
// recorder another stop took, which is no longer registered.
TEST_F(Windows, AStopAllAnswersOnceTheEndingsOfOtherStopsAreOver) {
    vumdak::test::inSandbox([&] {
        auto recorder = earlierRecorder("while [ ! -e packet ]; do sleep 0.05; done; exit 0");
        ASSERT_TRUE(recorder);
        points::hold("dvr.stop.asked");
        std::thread stopA([&] { childControl::ffmpegStopPid(Json::array({recorder->pid()}), log.logger()); });
        ASSERT_TRUE(held("dvr.stop.asked"));
        points::release("dvr.stop.asked");
        // A waits for the recorder's packet; the stop-all, which no longer
        // finds it registered, joins that ending.
        childControl::ffmpegStopAll(log.logger());
        EXPECT_TRUE(recorder->collected()) << "the stop-all answered while another stop's recorder ran";
        stopA.join();
    });
}

// A publisher that has ended before the start decides, on an output that no
// recorder records: ended through a stop (killed and collected) or by itself
// (its input failing at once), its end told already. The start returns,
// nothing records the output, and a stop-all answers at once: nothing of the
// DVR module waits on itself.
TEST_F(Windows, AStartWhosePublisherEndedBeforeItsDecisionReturnsAndRecordsNothing) {
    for (const bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "stopped before the decision" : "ended by itself before the decision");
        vumdak::test::inSandbox([&] {
            fakeRecorders(bin, started);
            auto publisher = fakePublisher(address);
            std::atomic<bool> told{false};
            publisher->onExit([&] { told = true; });
            points::hold("dvr.decide");
            std::atomic<bool> returned{false};
            CapturedLog own;
            std::thread start([&] {
                dvr::Handovers handovers;
                dvr::ffmpegRunDVR(config, address, "main", channels, own.logger(), publisher);
                returned = true;
            });
            ASSERT_TRUE(held("dvr.decide"));
            if (byStop) {
                const Json ids = Json::array({publisher->pid()});
                EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids);
            } else {
                ::kill(publisher->pid(), SIGKILL);
            }
            ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return told.load(); }));
            points::release("dvr.decide");
            const bool inTime = waitFor(std::chrono::seconds(10), [&] { return returned.load(); });
            if (!inTime) {
                start.detach();
                FAIL() << "the start never returned";
            }
            start.join();
            std::atomic<bool> stoppedAll{false};
            std::thread stopAll([&] {
                childControl::ffmpegStopAll(log.logger());
                stoppedAll = true;
            });
            const bool allInTime = waitFor(std::chrono::seconds(5), [&] { return stoppedAll.load(); });
            if (!allInTime) {
                stopAll.detach();
                FAIL() << "the stop-all never answered";
            }
            stopAll.join();
            EXPECT_EQ(starts().size(), 0u) << "a recorder started for a publisher that had ended";
            EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), nullptr);
            fs::remove(started);
            points::clear();
            points::arm();
        });
    }
}

// A hand-over that waits for the new publisher's first packet has asked the
// earlier recorder to close: a stop of the new publisher alone waits for it,
// as for a recorder that a stop asked, before it kills the publisher; killed
// first, the publisher would send it no packet and its segment would be lost.
TEST_F(Windows, AStopOfTheNewPublisherWaitsForTheRecorderTheHandOverAskedToClose) {
    vumdak::test::inSandbox([&] {
        // No connection to end: it closes only at its next packet.
        auto earlier = earlierRecorder("touch asked; while [ ! -e packet ]; do sleep 0.05; done; exit 0");
        ASSERT_TRUE(earlier);
        auto publisher = fakePublisher(address);
        CapturedLog own;
        auto start = startOf(publisher, own);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return fs::exists(dir / "asked"); }));
        std::thread stop([&] {
            const Json ids = Json::array({publisher->pid()});
            EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids);
        });
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            return points::passes("dvr.stop.awaitsReaders") > 0 || points::passes("dvr.stop.kill") > 0;
        }));
        EXPECT_EQ(points::passes("dvr.stop.kill"), 0) << "the stop came to kill the publisher while its reader closed";
        vumdak::test::writeFile(dir / "packet", "");
        stop.join();
        start.join();
        EXPECT_EQ(earlier->poll(), 0) << "the earlier recorder was killed, its open segment lost";
        EXPECT_TRUE(publisher->collected());
        EXPECT_EQ(starts(1).size(), 1u) << "the hand-over the stop met started a recorder";
    });
}

// Stop B of a publisher has found no reader of it closing and comes to its
// kill; stop A then asks a recorder of that publisher to close. B checks
// again in the step that kills: it waits for A's recorder, which needs the
// publisher's packets to close its segment.
TEST_F(Windows, AReaderAskedAfterAStopCheckedItsPublisherIsWaitedForBeforeTheKill) {
    vumdak::test::inSandbox([&] {
        auto recorder = earlierRecorder(
            "while [ ! -e packet ]; do sleep 0.05; done; "
            "if kill -0 $(cat publisher.pid) 2>/dev/null; then echo alive > publisher.state; fi; exit 0");
        ASSERT_TRUE(recorder);
        auto publisher = fakePublisher(address);
        vumdak::test::writeFile(dir / "publisher.pid", std::to_string(publisher->pid()));
        points::hold("dvr.stop.kill");
        std::thread stopB([&] {
            const Json ids = Json::array({publisher->pid()});
            EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids);
        });
        ASSERT_TRUE(held("dvr.stop.kill"));
        const int asked = points::passes("dvr.stop.asked");
        std::thread stopA([&] {
            const Json ids = Json::array({recorder->pid()});
            EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids);
        });
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return points::passes("dvr.stop.asked") > asked; }));
        const int awaiting = points::passes("dvr.stop.awaitsReaders");
        points::release("dvr.stop.kill");
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
            return points::passes("dvr.stop.awaitsReaders") > awaiting || publisher->collected();
        }));
        EXPECT_FALSE(publisher->collected()) << "stop B killed the publisher of a recorder asked after its check";
        vumdak::test::writeFile(dir / "packet", "");
        stopA.join();
        stopB.join();
        EXPECT_EQ(recorder->poll(), 0);
        EXPECT_TRUE(fs::exists(dir / "publisher.state")) << "the publisher was killed before the recorder had closed";
    });
}

// A stop that takes the earlier recorder before the hand-over has ended its
// connection ends it itself: the recorder closes at that end of stream, at
// once, not at the new session's first packet (or killed after its grace).
TEST_F(Connected, AStopThatTakesTheEarlierRecorderBeforeTheHandOverEndsItsConnection) {
    if (!points::compiledIn()) GTEST_SKIP() << "this build has no named points";
    vumdak::test::inSandbox([&] {
        points::arm();
        auto earlier = connectedRecorder(true);
        ASSERT_TRUE(earlier);
        auto publisher = fakePublisher(address);
        points::hold("dvr.handover.recorded");
        CapturedLog own;
        std::thread start([&] {
            dvr::Handovers handovers;
            dvr::ffmpegRunDVR(config, address, "main", channels, own.logger(), publisher);
        });
        ASSERT_TRUE(points::awaitHeld("dvr.handover.recorded", vumdak::test::kChildWait));
        const auto began = std::chrono::steady_clock::now();
        const Json ids = Json::array({earlier->pid()});
        EXPECT_EQ(childControl::ffmpegStopPid(ids, log.logger()), ids);
        const auto took = std::chrono::steady_clock::now() - began;
        points::release("dvr.handover.recorded");
        start.join();
        EXPECT_EQ(earlier->poll(), 0) << "the earlier recorder was killed after its grace";
        EXPECT_LT(took, dvr::recorderGrace) << "it did not close at the end of its stream";
        EXPECT_EQ(starts(1).size(), 1u) << "the hand-over the stop met started a recorder";
        points::clear();
    });
}

// The record knows every publisher of its output, also one that a start
// which does not record the output started while nothing recorded it. A
// start that records the output then starts its recorder; its own publisher,
// which the media server refuses while the first publishes, ends: the
// recorder records the first one's session on, and nothing is handed over.
TEST_F(Windows, ALaterPublisherThatEndsLeavesTheRecordingOfTheFirstOnesSession) {
    vumdak::test::inSandbox([&] {
        vumdak::test::Listener server(1915);
        ASSERT_TRUE(server.ok());
        fakeRecorders(bin, started);
        auto first = connectedPublisher(address);
        {
            dvr::Handovers start;
            dvr::publishedAnew(config, address, "main", channels, log.logger(), first);
        }
        EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), nullptr);
        auto second = connectedPublisher(address);
        {
            dvr::Handovers start;
            dvr::ffmpegRunDVR(config, address, "main", channels, log.logger(), second);
        }
        auto recorder = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(recorder);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return !platform::descendants(recorder->pid()).empty(); }));
        second->kill();
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return points::passes("dvr.publisher.ended") >= 1; }));
        // The first one ends too: no child publishes the output, and the
        // recorder waits, as after a stop of a publisher alone.
        first->kill();
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return points::passes("dvr.publisher.ended") >= 2; }));
        EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), recorder);
        EXPECT_FALSE(recorder->poll()) << "the recording of the first publisher's session was cut";
        EXPECT_EQ(starts(1).size(), 1u);
        for (const auto& line : log.lines())
            EXPECT_EQ(line.find("from an earlier publisher"), std::string::npos) << line;
    });
}

// Which of two publishers the media server took is the one that holds a
// connection to it, whichever started first: two starts at once, and the
// later-started relay connects first. The recorder, started for the first
// start's session, records the second's all along.
// - The first then connects, is refused and ends: nothing is handed over,
//   and the recording goes on.
// - The second ends while the first still reads its input: whatever the
//   first publishes is a new session, so the recording is handed over to it.
// Where the address names its server by a name, the connections cannot be
// matched, and the order of the starts decides as the best guess: the first
// started is taken for the one the server took.
TEST_F(Windows, APublishersEndHandsOverOnlyWhenNoOtherHoldsTheMediaServer) {
    struct Case {
        const char* what;
        bool firstEnds;
        bool byName;
        bool handsOver;
    };
    for (const Case& c : {Case{"the first started, refused, ends", true, false, false},
                          Case{"the one the server took ends", false, false, true},
                          Case{"by name: the first started ends", true, true, true},
                          Case{"by name: the later started ends", false, true, false}}) {
        SCOPED_TRACE(c.what);
        const std::string at = c.byName ? "rtmp://media-server:1915/c1/main" : address;
        vumdak::test::inSandbox([&] {
            CapturedLog own;  // this case's lines only
            vumdak::test::Listener server(1915);
            ASSERT_TRUE(server.ok());
            fakeRecorders(bin, started);
            auto first = fakePublisher(at);
            {
                dvr::Handovers start;
                dvr::ffmpegRunDVR(config, at, "main", channels, own.logger(), first);
            }
            auto recorder = dvr::liveRecorderOf("c1", "main");
            ASSERT_TRUE(recorder);
            ASSERT_TRUE(
                waitFor(vumdak::test::kChildWait, [&] { return !platform::descendants(recorder->pid()).empty(); }));
            auto second = connectedPublisher(at);
            {
                dvr::Handovers start;
                dvr::ffmpegRunDVR(config, at, "main", channels, own.logger(), second);
            }
            EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), recorder);
            (c.firstEnds ? first : second)->kill();
            ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return points::passes("dvr.publisher.ended") >= 1; }));
            if (c.handsOver) {
                auto next = newRecorder(recorder);
                EXPECT_TRUE(next) << "the recorder carries another session on in its segment";
                EXPECT_TRUE(recorder->collected());
                EXPECT_EQ(starts(2).size(), 2u);
            } else {
                EXPECT_FALSE(recorder->poll()) << "the recording of the session the server took was cut";
                EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), recorder);
                EXPECT_EQ(starts(1).size(), 1u);
                for (const auto& line : own.lines())
                    EXPECT_EQ(line.find("from an earlier publisher"), std::string::npos) << line;
            }
            childControl::ffmpegStopAll(own.logger());
            fs::remove(started);
        });
    }
}

// A hand-over that a stop met is kept until its start returns, so that a
// stop naming its ended earlier recorder is answered: that stop ends what
// the hand-over started, and nothing that another caller started meanwhile.
TEST_F(Windows, AStopOfAMetHandOversEndedRecorderLeavesTheRecorderAnotherCallerStarted) {
    vumdak::test::inSandbox([&] {
        auto earlier = earlierRecorder();
        ASSERT_TRUE(earlier);
        auto publisher = fakePublisher(address);
        points::hold("dvr.handover.closed");
        points::hold("dvr.start.returns");
        CapturedLog own;
        auto start = startOf(publisher, own);
        ASSERT_TRUE(held("dvr.handover.closed"));
        ASSERT_TRUE(earlier->collected());
        const Json publisherId = Json::array({publisher->pid()});
        EXPECT_EQ(childControl::ffmpegStopPid(publisherId, log.logger()), publisherId);
        points::release("dvr.handover.closed");
        ASSERT_TRUE(held("dvr.start.returns"));
        // The watchdog finds the output unrecorded and records it.
        CapturedLog watchdog;
        dvr::ffmpegRunDVR(config, address, "main", channels, watchdog.logger());
        auto recorder = dvr::liveRecorderOf("c1", "main");
        ASSERT_TRUE(recorder);
        const Json earlierId = Json::array({earlier->pid()});
        EXPECT_EQ(childControl::ffmpegStopPid(earlierId, log.logger()), earlierId);
        EXPECT_FALSE(recorder->poll()) << "a stop of the hand-over's earlier recorder ended the watchdog's recorder";
        points::release("dvr.start.returns");
        start.join();
        EXPECT_EQ(dvr::liveRecorderOf("c1", "main"), recorder);
    });
}
