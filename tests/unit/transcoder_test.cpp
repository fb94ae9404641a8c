// The channel start: its log, the status records and their defaults, the
// refusal of unsafe names, and the dispatch by run type with the media server
// up or down.
#include "pelk/vum/dak/transcoder/transcoder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "channel_fixture.hpp"
#include "pelk/vum/dak/childControl/childControl.hpp"
#include "pelk/vum/dak/dvr/dvr.hpp"
#include "platform/identifiers.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::ChannelWorld;
using vumdak::test::inSandbox;
using vumdak::test::joined;
using vumdak::test::Listener;

namespace {

Json output(const std::string& name, Json extra = Json::object()) {
    Json o = {{"name", name}, {"vbitrate", 1000}, {"dvr", false}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
}

platform::Record channel(const std::string& uid, Json pipes, Json in = Json::array()) {
    return platform::makeRecord(
        {{"uid", uid}, {"live", false}, {"packetizer", "x"}, {"in", std::move(in)}, {"pipes", std::move(pipes)}});
}

Json defaults(Json acodec, Json vcodec) {
    return {{"acodec", acodec}, {"vcodec", vcodec},      {"sequence", nullptr}, {"atime", nullptr},
            {"vtime", nullptr}, {"bitrate", 100000},     {"vbitrate", 50000},   {"abitrate", 50000},
            {"vfps", nullptr},  {"vresolution", nullptr}};
}

bool logged(const ChannelWorld& w, const std::string& prefix) {
    for (const auto& l : w.lines())
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// The lines that tell why a start failed.
std::vector<std::string> startFailures(const ChannelWorld& w) {
    std::vector<std::string> out;
    for (const auto& l : w.lines())
        if (l.rfind("ERRO: Init Flow: ", 0) == 0) out.push_back(l);
    return out;
}

// The lines of the latest start from its media-server check to its "Pids: ".
std::vector<std::string> checkLines(const ChannelWorld& w) {
    auto lines = w.lines();
    auto first =
        std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.rfind("Init Flow: ", 0) == 0; });
    auto last = std::find_if(first.base(), lines.end(), [](const std::string& l) { return l.rfind("Pids: ", 0) == 0; });
    return {first.base(), last};
}

}  // namespace

TEST(InitFlow, MediaServerDownStillMakesTheStatusRecords) {
    inSandbox([] {
        ChannelWorld w;  // nothing listens on 1915 here, and pathSRS holds no server
        auto stream = channel(
            "ch1",
            Json::array({
                output("hd", {{"encode", {{"acodec", nullptr}, {"vcodec", "passthru"}}}, {"out", {{"old", 1}}}}),
                output("sd"),
                output("ld", {{"encode", {{"acodec", "mp4a.40.2"}}}}),
                output("xx", {{"out", {{"kept", true}}}}),
            }),
            Json::array({{{"uri", "rtsp://u:secret@10.0.0.1/live?passphrase=abc"}}}));
        transcoder::initFlow(stream, "ch1", "running", 3, "transcoding", w.logger(), w.channels);

        auto entry = w.channels.at("ch1");
        const std::vector<std::string> expected = {
            "Init Flow: UID = ch1, Status Proc =running, Number of Pipes = 3, Type = transcoding",
            "Server SRS inativo.",
            "Iniciando Server SRS",
            "ERRO: Server SRS",
            "Pids: []",
            "DICT: "};
        auto lines = w.lines();
        ASSERT_EQ(lines.size(), expected.size() + 1);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
        // The entry, its six slots in order, with the input's secrets redacted.
        const std::string& dict = lines.back();
        EXPECT_EQ(dict.rfind("([], [], [], {'uid': 'ch1', ", 0), 0u) << dict;
        EXPECT_NE(dict.find("'rtsp://u:***@10.0.0.1/live?passphrase=***'"), std::string::npos) << dict;
        EXPECT_EQ(dict.find("secret"), std::string::npos) << dict;
        EXPECT_EQ(dict.substr(dict.size() - 10), "}, '', [])") << dict;
        EXPECT_EQ((*stream)["in"][0]["uri"], "rtsp://u:secret@10.0.0.1/live?passphrase=abc");

        const Json& pipes = (*stream)["pipes"];
        EXPECT_EQ(pipes[0]["out"].dump(), defaults("unknown", "passthru").dump());
        EXPECT_EQ(pipes[1]["out"].dump(), defaults("unknown", "unknown").dump());
        EXPECT_EQ(pipes[2]["out"].dump(), defaults("mp4a.40.2", "unknown").dump());
        EXPECT_EQ(pipes[3]["out"], Json({{"kept", true}}));
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(pipes[i]["ainput"].is_null() && pipes[i]["vinput"].is_null()) << i;
        }
        EXPECT_FALSE(pipes[3].contains("ainput"));

        EXPECT_EQ(entry->settings, stream);  // the very record
        EXPECT_EQ(entry->typeRun, "");
        EXPECT_EQ(sharedState::state().streams.snapshot(), std::vector<platform::Record>{stream});
        EXPECT_TRUE(fs::is_empty("probes"));
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
    });
}

TEST(InitFlow, AMediaServerCheckThatCannotTestThePortCallsTheServerNeitherDownNorStartsIt) {
    inSandbox([] {
        ChannelWorld w;  // pathSRS holds no server: a start of it would log "ERRO: Server SRS"
        const std::string why = "cannot open a socket to test the port: Too many open files";
        struct Case {
            const char* what;
            bool serverUp, scratchFolder, descriptors;
            std::vector<std::string> lines;  // from the check to "Pids: "
            bool running;
            std::string notChecked;
        };
        const Case cases[] = {
            // The port was tested: a scratch file that fails is logged and
            // changes nothing of what the start does.
            {"no scratch folder, server down",
             false,
             false,
             true,
             {"ERRO: Read Files SRS", "Server SRS inativo.", "Iniciando Server SRS", "ERRO: Server SRS"},
             false,
             ""},
            // (the probe of an empty input list fails)
            {"no scratch folder, server up",
             true,
             false,
             true,
             {"ERRO: Read Files SRS", "Server SRS ativo.", "Miface: 127.0.0.1", "ERRO: Geração de Probe."},
             true,
             ""},
            // The port could not be tested: nothing is known of the server.
            {"no descriptor left, server down",
             false,
             true,
             false,
             {"ERRO: Run ps aux", "ERRO: Read Files SRS", "ERRO: the media server could not be checked: " + why},
             false,
             why},
            {"no descriptor left, server up",
             true,
             true,
             false,
             {"ERRO: Run ps aux", "ERRO: Read Files SRS", "ERRO: the media server could not be checked: " + why},
             false,
             why},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::optional<Listener> server;
            if (c.serverUp) {
                ASSERT_TRUE(server.emplace(1915).ok());
            }
            fs::remove_all("srs");
            if (c.scratchFolder) fs::create_directory("srs");
            const std::string uid = "ch" + std::to_string(n++);
            auto stream = channel(uid, Json::array({output("a")}));
            rlimit limit{};
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
            rlimit none = limit;
            if (!c.descriptors) none.rlim_cur = 0;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
            // A run type that starts nothing: what differs is the check alone.
            transcoder::initFlow(stream, uid, nullptr, 1, "none", w.logger(), w.channels);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            EXPECT_EQ(checkLines(w), c.lines);
            EXPECT_EQ(transcoder::srsWasRunning(), c.running);
            EXPECT_EQ(transcoder::srsCheckFailure(), c.notChecked);
            // The start completes as one whose server was not running.
            EXPECT_EQ(w.channels.at(uid)->settings, stream);
            EXPECT_EQ(w.lines().back().rfind("([], [], [], {'uid': '" + uid + "'", 0), 0u);
        }
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
        EXPECT_TRUE(fs::is_empty("probes"));
    });
}

TEST(InitFlow, NumberOfPipesBoundsTheStatusRecords) {
    inSandbox([] {
        ChannelWorld w;
        struct Case {
            const char* uid;
            Json numberOfPipes;
            bool completes;  // else refused before anything is written or started
        };
        const Case cases[] = {
            {"zero", 0, true},       {"larger", 3, false},
            {"text", "2", false},    {"huge", Json(18446744073709551615ULL), false},
            {"negative", -1, false},
        };
        for (const auto& c : cases) {
            auto stream = channel(c.uid, Json::array({output("a"), output("b")}));
            auto before = w.count("DICT: ");
            if (c.completes) {
                transcoder::initFlow(stream, c.uid, nullptr, c.numberOfPipes, "none", w.logger(), w.channels);
                EXPECT_EQ(w.channels.at(c.uid)->settings, stream) << c.uid;
            } else {
                EXPECT_THROW(
                    transcoder::initFlow(stream, c.uid, nullptr, c.numberOfPipes, "none", w.logger(), w.channels),
                    transcoder::RefusedStart)
                    << c.uid;
                EXPECT_FALSE(w.channels.contains(c.uid)) << c.uid;
            }
            EXPECT_EQ(w.count("DICT: ") - before, c.completes ? 1 : 0) << c.uid;
            for (int i = 0; i < 2; ++i) EXPECT_FALSE((*stream)["pipes"][i].contains("out")) << c.uid << " " << i;
        }
        EXPECT_EQ(sharedState::state().streams.size(), 1u);
        // Each refused start says why in the log, as in its answer.
        EXPECT_EQ(startFailures(w),
                  (std::vector<std::string>{
                      "ERRO: Init Flow: UID = larger: numberOfPipes 3 is larger than the 2 outputs of the channel",
                      "ERRO: Init Flow: UID = text: numberOfPipes '2' is not an integer",
                      "ERRO: Init Flow: UID = huge: numberOfPipes 18446744073709551615 is larger than the outputs "
                      "of the channel",
                      "ERRO: Init Flow: UID = negative: numberOfPipes -1 is negative"}));
    });
}

TEST(InitFlow, RefusesNamesThatCouldLeaveTheirFolderAfterLoggingTheRequest) {
    inSandbox([] {
        ChannelWorld w;
        struct Case {
            Json uid, newUid, name;
            std::string logged;  // the uid as the request's line shows it
        };
        const Case cases[] = {
            {"../etc", "../etc", "hd", "../etc"},
            {5, 5, "hd", "5"},
            {"ch1", "ch1", "a/b", "ch1"},
            {"ch1", "ch1", "..", "ch1"},
            {"ch1", "ch1", ".x", "ch1"},
            {"ch1", "ch1", Json::array(), "ch1"},
            {"ch1", "ch1", "a\\b", "ch1"},
            {"", "", "hd", ""},
            // A line break in the uid is written out, never a log line of its own.
            {"c\nh", "c\nh", "hd", "c\\nh"},
        };
        std::vector<std::string> expected;
        for (const auto& c : cases) {
            auto stream = platform::makeRecord(
                {{"uid", c.uid}, {"in", Json::array()}, {"pipes", Json::array({output("x", {{"name", c.name}})})}});
            EXPECT_THROW(transcoder::initFlow(stream, c.newUid, nullptr, 1, "looping", w.logger(), w.channels),
                         platform::InvalidIdentifier)
                << c.logged << " " << c.name;
            expected.push_back("Init Flow: UID = " + c.logged +
                               ", Status Proc =None, Number of Pipes = 1, Type = looping");
        }
        EXPECT_EQ(w.lines(), expected);
        EXPECT_EQ(sharedState::state().streams.size(), 0u);
        EXPECT_EQ(w.channels.size(), 0u);
        EXPECT_TRUE(fs::is_empty("probes"));
    });
}

TEST(InitFlow, NamesOutsideAsciiOrWithBlanksStartAndARestartReplacesTheRecord) {
    inSandbox([] {
        ChannelWorld w;  // media server down: the start completes without a child
        auto first = channel("canal-ção", Json::array({output("main hd"), output("sd+1")}));
        transcoder::initFlow(first, "canal-ção", nullptr, 2, "looping", w.logger(), w.channels);
        EXPECT_FALSE(transcoder::srsWasRunning());
        EXPECT_EQ(w.channels.at("canal-ção")->settings, first);
        EXPECT_EQ(w.count("DICT: "), 1);

        auto other = channel("other", Json::array());
        transcoder::initFlow(other, "other", nullptr, 0, "looping", w.logger(), w.channels);
        auto restart = channel("canal-ção", Json::array({output("main hd")}));
        transcoder::initFlow(restart, "canal-ção", nullptr, 1, "looping", w.logger(), w.channels);
        transcoder::initFlow(restart, "canal-ção", nullptr, 1, "looping", w.logger(), w.channels);
        // One record per uid: the latest start's.
        EXPECT_EQ(sharedState::state().streams.snapshot(), (std::vector<platform::Record>{other, restart}));
    });
}

TEST(InitFlow, DispatchWhenTheProbeFails) {
    inSandbox([] {
        ChannelWorld w;
        Listener server(1915);
        ASSERT_TRUE(server.ok());

        // Without an input list the probe fails.
        auto bogus = channel("bogus", Json::array({output("a")}));
        transcoder::initFlow(bogus, "bogus", nullptr, 1, "bogus", w.logger(), w.channels);
        EXPECT_EQ(w.count("Server SRS ativo."), 1);
        EXPECT_EQ(w.count("ERRO: Geração de Probe."), 1);
        EXPECT_EQ(w.channels.at("bogus")->typeRun, "");
        EXPECT_EQ(w.count("DICT: "), 1);
        EXPECT_EQ(w.channels.at("bogus")->settings, bogus);

        for (const char* typeRun : {"transcoding", "packetizing", "looping"}) {
            auto stream = channel(typeRun, Json::array({output("a")}));
            EXPECT_THROW(transcoder::initFlow(stream, typeRun, nullptr, 1, typeRun, w.logger(), w.channels),
                         platform::Error)
                << typeRun;
            EXPECT_EQ(w.channels.at(typeRun)->typeRun, typeRun);
            EXPECT_EQ(*w.channels.at(typeRun)->settings, Json::object());
        }
        EXPECT_EQ(w.count("ERRO: Geração de Probe."), 4);
        EXPECT_EQ(w.count("Pids: []"), 1);
        const auto failures = startFailures(w);
        ASSERT_EQ(failures.size(), 3u);
        for (const std::string typeRun : {"transcoding", "packetizing", "looping"}) {
            const std::string line =
                "ERRO: Init Flow: UID = " + typeRun + ": the input of channel " + typeRun + " could not be probed (";
            EXPECT_EQ(std::count_if(failures.begin(), failures.end(),
                                    [&](const std::string& l) { return l.rfind(line, 0) == 0; }),
                      1)
                << typeRun;
        }
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
    });
}

TEST(InitFlow, OnlyDvrRecordsTheOutputsAskedFromTheSecondPort) {
    inSandbox([] {
        ChannelWorld w;
        Listener server(1915);
        auto stream = channel("dv", Json::array({output("a", {{"dvr", true}}), output("b"), output("c", {{"dvr", 1}}),
                                                 output("d", {{"dvr", "true"}})}));
        transcoder::initFlow(stream, "dv", nullptr, 4, "onlyDVR", w.logger(), w.channels);
        EXPECT_TRUE(transcoder::srsWasRunning());
        auto entry = w.channels.at("dv");
        EXPECT_EQ(entry->typeRun, "onlyDVR");
        auto args = ChannelWorld::childArgs();
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[0][2], "rtmp://127.0.0.1:1925/dv/a");
        EXPECT_EQ(args[1][2], "rtmp://127.0.0.1:1925/dv/c");
        EXPECT_EQ(entry->dvrPids.size(), 2u);
        EXPECT_TRUE(entry->pidList.empty());
        EXPECT_EQ(w.count("DICT: "), 1);

        // An output without `dvr` ends the start there; the recorders before
        // it run, and the start still stores its settings for the monitors.
        auto broken = channel("dw", Json::array({output("a", {{"dvr", true}}), {{"name", "b"}}, output("c")}));
        EXPECT_THROW(transcoder::initFlow(broken, "dw", nullptr, 3, "onlyDVR", w.logger(), w.channels),
                     platform::Error);
        EXPECT_EQ(w.channels.at("dw")->dvrPids.size(), 1u);
        EXPECT_EQ(w.channels.at("dw")->settings, broken);
        EXPECT_EQ(w.count("DICT: "), 2);
    });
}

// A clip of one second for the looping flow.
std::string makeClip(const ChannelWorld& w) {
    std::string clip = w.dir / "clip.mp4";
    EXPECT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -t 1 "
                           "-c:v libx264 -preset ultrafast " +
                           clip)
                              .c_str()),
              0);
    return clip;
}

TEST(InitFlow, AFlowThatFailsReachesTheCallerWithItsChildrenRegisteredAndTheSettingsKept) {
    inSandbox([] {
        ChannelWorld w;
        Listener server(1915);
        std::string clip = makeClip(w);
        // The second output has no `dvr`: the loop fails after registering it.
        auto stream = channel("lp", Json::array({output("a"), {{"name", "b"}, {"vbitrate", 1}}, output("c")}),
                              Json::array({{{"uri", clip}}}));
        EXPECT_THROW(transcoder::initFlow(stream, "lp", nullptr, 3, "looping", w.logger(), w.channels),
                     platform::Error);
        auto entry = w.channels.at("lp");
        EXPECT_EQ(entry->typeRun, "looping");
        EXPECT_EQ(entry->pidList.size(), 2u);
        EXPECT_EQ(sharedState::state().pipes.size(), 2u);
        // Its children run: the start completes its records, so that the
        // monitors see the channel, and then fails.
        EXPECT_TRUE(logged(w, "Pids: "));
        EXPECT_EQ(entry->settings, stream);
        for (int i = 0; i < 3; ++i) EXPECT_EQ((*stream)["pipes"][i]["out"]["bitrate"], 100000) << i;

        // An output without a name, the same way; each failure is in the log.
        auto nameless = channel("ln", Json::array({output("a"), {{"vbitrate", 1}, {"dvr", false}}}),
                                Json::array({{{"uri", clip}}}));
        EXPECT_THROW(transcoder::initFlow(nameless, "ln", nullptr, 2, "looping", w.logger(), w.channels),
                     platform::Error);
        EXPECT_EQ(w.channels.at("ln")->pidList.size(), 1u);
        EXPECT_EQ(w.channels.at("ln")->settings, nameless);
        EXPECT_EQ(startFailures(w), (std::vector<std::string>{"ERRO: Init Flow: UID = lp: missing key 'dvr'",
                                                              "ERRO: Init Flow: UID = ln: missing key 'name'"}));
    });
}

// The faults that once left children running outside their entry: those
// that the request shows are refused before anything starts; a recorded
// output without a packetizer fails once its recorder is in the entry, and
// the entry keeps the settings given.
TEST(InitFlow, AStartThatFailsLeavesNoChildOutsideItsEntry) {
    inSandbox([] {
        ChannelWorld w;
        Listener server(1915);
        std::string clip = makeClip(w);
        struct Case {
            const char* uid;
            const char* typeRun;
            Json numberOfPipes;
            bool packetizer;
            bool refused;
            std::size_t pidList, dvrPids;  // what the entry lists afterwards
        };
        const Case cases[] = {
            {"text", "onlyDVR", "2", true, true, 0, 0},
            {"larger", "onlyDVR", 3, true, true, 0, 0},
            {"larger-loop", "looping", 3, true, true, 0, 0},
            // The first recorder fails the start: the second output is not reached.
            {"nopack", "onlyDVR", 2, false, false, 0, 1},
            {"nopack-loop", "looping", 2, false, false, 1, 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.uid);
            auto stream = channel(c.uid, Json::array({output("a", {{"dvr", true}}), output("b", {{"dvr", true}})}),
                                  Json::array({{{"uri", clip}}}));
            if (!c.packetizer) stream->erase("packetizer");
            const auto before = sharedState::state().pipes.size();
            if (c.refused) {
                EXPECT_THROW(
                    transcoder::initFlow(stream, c.uid, nullptr, c.numberOfPipes, c.typeRun, w.logger(), w.channels),
                    transcoder::RefusedStart);
                EXPECT_EQ(sharedState::state().pipes.size(), before);
                EXPECT_FALSE(w.channels.contains(c.uid));
                continue;
            }
            EXPECT_THROW(
                transcoder::initFlow(stream, c.uid, nullptr, c.numberOfPipes, c.typeRun, w.logger(), w.channels),
                platform::Error);
            auto entry = w.channels.at(c.uid);
            EXPECT_EQ(entry->pidList.size(), c.pidList);
            EXPECT_EQ(entry->dvrPids.size(), c.dvrPids);
            // Every child this start left is in its entry.
            const auto pipes = sharedState::state().pipes.snapshot();
            EXPECT_EQ(pipes.size(), before + c.pidList + c.dvrPids);
            for (auto p = pipes.begin() + static_cast<long>(before); p != pipes.end(); ++p) {
                Json pid = (*p)->pid();
                bool listed = std::find(entry->pidList.begin(), entry->pidList.end(), pid) != entry->pidList.end() ||
                              std::find(entry->dvrPids.begin(), entry->dvrPids.end(), pid) != entry->dvrPids.end();
                EXPECT_TRUE(listed) << joined((*p)->args());
            }
            // The monitors see the channel: its settings, with their status records.
            EXPECT_EQ(entry->settings, stream);
            EXPECT_EQ((*stream)["pipes"][1]["out"]["bitrate"], 100000);
        }
        EXPECT_EQ(startFailures(w).size(), 5u);
    });
}

TEST(InitFlow, AStartDuringAStopOfTheChannelsRecorderStartsItsChildrenOnceTheStopIsOver) {
    inSandbox([] {
        ChannelWorld w;
        Listener server(1915);
        std::string clip = makeClip(w);
        // The channel's recorder waits for an input that never comes and is
        // held, so that a stop of it waits out its whole grace.
        auto settings = channel("c1", Json::array({output("a")}), Json::array({{{"uri", clip}}}));
        dvr::ffmpegRunDVR(settings, "udp://239.9.9.9:5000", "a", w.channels, w.logger());
        auto recorder = dvr::liveRecorderOf("c1", "a");
        ASSERT_TRUE(recorder);
        ASSERT_TRUE(vumdak::test::waitFor(vumdak::test::kChildWait, [&] {
            return !fs::is_empty("/proc/" + std::to_string(recorder->pid()) + "/fd") &&
                   std::any_of(fs::directory_iterator("/proc/" + std::to_string(recorder->pid()) + "/fd"),
                               fs::directory_iterator(), [](const fs::directory_entry& e) {
                                   std::error_code gone;
                                   return fs::read_symlink(e.path(), gone).string().rfind("socket:", 0) == 0;
                               });
        }));
        platform::sendSignal(recorder->pid(), SIGSTOP);

        auto stop = std::async(std::launch::async,
                               [&] { childControl::ffmpegStopPid(Json::array({recorder->pid()}), w.logger()); });
        ASSERT_TRUE(
            vumdak::test::waitFor(vumdak::test::kChildWait, [] { return sharedState::state().pipes.size() == 0; }));
        // The loop's child, whenever it is registered, came once the stop had
        // ended the recorder; watched until the stop is over too.
        std::atomic<bool> done{false}, early{false};
        std::thread watcher([&] {
            while (!done)
                if (sharedState::state().pipes.size() > 0 && !recorder->collected())
                    early = true;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        transcoder::initFlow(settings, "c1", nullptr, 1, "looping", w.logger(), w.channels);
        stop.get();
        done = true;
        watcher.join();
        EXPECT_FALSE(early) << "the start's child started while the stop was ending the channel's recorder";
        EXPECT_EQ(w.channels.at("c1")->pidList.size(), 1u);
    });
}
