// The audio-only flow and runner: the ids per output and their carry-over,
// the output kind, the failures that end the flow, the command line of each
// input scheme and audio codec, the stream selections FFmpeg takes, and the
// real ffmpeg encoding the asked codec at the asked rate.
#include "pelk/vum/dak/audioRun/audioRun.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "encoderun_fixture.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::Args;
using vumdak::test::ChannelWorld;
using vumdak::test::concat;
using vumdak::test::EncodeWorld;
using vumdak::test::inSandbox;
using vumdak::test::joined;
using vumdak::test::valueOf;

namespace {

// An output of an audio-only channel; extra is merged into it (a null in
// extra removes that key).
Json audioOutput(const std::string& name, const Json& extra = Json::object()) {
    Json o = {{"name", name},
              {"dvr", false},
              {"vbitrate", 0},
              {"abitrate", 128000},
              {"vprogram", "1.256"},
              {"aprogram", "1.257"},
              {"encode", {{"abitrate", 96000}, {"acodec", "mp4a.40.2"}, {"aquality", "cbr"}}}};
    o.merge_patch(extra);
    return o;
}

const Json udpIn = {{"uri", "udp://239.1.1.1:5000"}};
const platform::InputNode udpNode = vumdak::test::probeNode("udp://239.1.1.1:5000");
const std::string rtmp = "rtmp://127.0.0.1:1915/ch1/";

}  // namespace

TEST(AudioOnlyFlow, IdsCarryOverAndTheOutputKindPicksTheTarget) {
    inSandbox([] {
        EncodeWorld w;
        auto config = vumdak::test::channel(
            udpIn,
            Json::array({
                audioOutput("a"),
                // No vprogram: no program, the audio id of the output before.
                audioOutput("b", {{"vprogram", nullptr}, {"aprogram", "2.300"}}),
                // No point, or no number after it: no audio id.
                audioOutput("c", {{"vprogram", 7}, {"aprogram", 7}}),
                audioOutput("d", {{"vprogram", "3.x"}, {"aprogram", "3.x"}}),
                audioOutput("e", {{"vprogram", 4.256}, {"aprogram", nullptr}, {"encode", {{"abitrate", "64000"}}}}),
            }));
        audioRun::ffmpegRunAudioOnly(config, udpNode, w.logger(), w.channels);
        auto args = ChannelWorld::childArgs();
        ASSERT_EQ(args.size(), 5u);
        const std::pair<std::string, std::string> expected[] = {
            {"a:i:0x101", "96000"}, {"a:i:0x101", "96000"}, {"0:p:7:a:0", "96000"},
            {"0:p:3:a:0", "96000"}, {"0:p:4:a:0", "64000"},
        };
        for (std::size_t i = 0; i < args.size(); ++i) {
            EXPECT_EQ(valueOf(args[i], "-map"), expected[i].first) << i;
            EXPECT_EQ(valueOf(args[i], "-b:a"), expected[i].second) << i;
            EXPECT_EQ(args[i].back(), rtmp + std::string(1, static_cast<char>('a' + i))) << i;
        }
        EXPECT_EQ(w.lines().front(), "FFmpeg Run Audio Only");
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), 5u);
        EXPECT_EQ(sharedState::state().threadsJoins.size(), 5u);

        const std::pair<Json, std::pair<std::string, std::string>> kinds[] = {
            {"udp", {"mpegts", "udp://224.2.2.10:9000"}},
            {"rtmp", {"flv", rtmp + "a"}},
            {"UDP", {"flv", rtmp + "a"}},
            {"srt", {"flv", rtmp + "a"}},
        };
        for (const auto& [type, publishing] : kinds) {
            sharedState::state().pipes.clear();
            audioRun::ffmpegRunAudioOnly(vumdak::test::channel(udpIn, Json::array({audioOutput("a")}), type), udpNode,
                                         w.logger(), w.channels);
            auto one = ChannelWorld::childArgs();
            ASSERT_EQ(one.size(), 1u) << type;
            EXPECT_EQ(valueOf(one[0], "-f"), publishing.first) << type;
            EXPECT_EQ(one[0].back(), publishing.second) << type;
        }
    });
}

TEST(AudioOnlyFlow, FailuresEndTheFlowAtTheirOutput) {
    inSandbox([] {
        EncodeWorld w;
        const Json file = {{"uri", "/media/clip.ts"}};
        const platform::InputNode fileNode = vumdak::test::probeNode("/media/clip.ts");
        auto noOut = vumdak::test::channel(file, Json::array({audioOutput("a")}));
        noOut->erase("out");
        auto noType = vumdak::test::channel(file, Json::array({audioOutput("a")}));
        (*noType)["out"][0].erase("type");
        struct Case {
            const char* what;
            platform::Record config;
            std::size_t started;
            bool logsFlowName;
        };
        const Case cases[] = {
            {"no out", noOut, 0, false},
            {"no output type", noType, 0, false},
            {"rate 128k on output 2",
             vumdak::test::channel(
                 file, Json::array({audioOutput("a"), audioOutput("b", {{"encode", {{"abitrate", "128k"}}}}),
                                    audioOutput("c")})),
             1, true},
            {"no name", vumdak::test::channel(file, Json::array({audioOutput("a", {{"name", nullptr}})})), 0, true},
        };
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            vumdak::test::CapturedLog own;
            EXPECT_THROW(audioRun::ffmpegRunAudioOnly(c.config, fileNode, own.logger(), w.channels), platform::Error)
                << c.what;
            EXPECT_EQ(sharedState::state().pipes.size(), c.started) << c.what;
            auto lines = own.lines();
            EXPECT_EQ(!lines.empty() && lines.front() == "FFmpeg Run Audio Only", c.logsFlowName) << c.what;
        }
        // A udp program that is no number selects no stream: that output is
        // refused with one error line, and the flow goes on.
        sharedState::state().pipes.clear();
        vumdak::test::CapturedLog refused;
        const std::string standardError = vumdak::test::standardErrorOf([&] {
            audioRun::ffmpegRunAudioOnly(
                vumdak::test::channel(
                    udpIn,
                    Json::array({audioOutput("a", {{"vprogram", "x.1"}, {"aprogram", nullptr}}), audioOutput("b")})),
                udpNode, refused.logger(), w.channels);
        });
        const auto args = ChannelWorld::childArgs();
        ASSERT_EQ(args.size(), 1u);
        EXPECT_EQ(args[0].back(), rtmp + "b");
        EXPECT_EQ(vumdak::test::refusalLines(refused), 1);
        const auto reasons = vumdak::test::refusalReasons(standardError);
        ASSERT_EQ(reasons.size(), 1u) << standardError;
        EXPECT_NE(reasons[0].find("is not a number"), std::string::npos) << reasons[0];

        vumdak::test::CapturedLog empty;
        audioRun::ffmpegRunAudioOnly(vumdak::test::channel(file, Json::array()), fileNode, empty.logger(), w.channels);
        EXPECT_EQ(empty.lines(), std::vector<std::string>{"FFmpeg Run Audio Only"});
    });
}

TEST(AudioOnlyRunner, CommandLineOfEachSchemeAndCodec) {
    inSandbox([] {
        EncodeWorld w;
        const std::string out = rtmp + "a";
        const platform::InputNode srtNode = vumdak::test::probeNode("srt://127.0.0.1:9000");
        const platform::InputNode rtspNode = vumdak::test::probeNode("rtsp://127.0.0.1:8554/live");
        const platform::InputNode fileNode = vumdak::test::probeNode("/media/clip.ts");
        const Args aac = {"-b:a", "96000", "-acodec", "aac", "-profile:a", "aac_low", "-f", "flv", out};
        const Args udpHead = {"ffmpeg", "-re", "-dn", "-i", udpNode.inputUrl};
        const Args fileHead = {"ffmpeg", "-re", "-dn", "-i", "/media/clip.ts", "-map", "a:0"};
        struct Case {
            const char* what;
            Json uri, encode, aID, mapFFmpeg;
            Args args;
        };
        const Case cases[] = {
            {"udp by stream id", "udp://239.1.1.1:5000", Json::object(), "0x101", 1,
             concat(udpHead, concat({"-map", "a:i:0x101"}, aac))},
            {"udp by program", "udp://239.1.1.1:5000", Json::object(), "", 1,
             concat(udpHead, concat({"-map", "0:p:1:a:0"}, aac))},
            {"udp without program: the first audio", "udp://239.1.1.1:5000", Json::object(), "", nullptr,
             concat(udpHead, concat({"-map", "0:a:0"}, aac))},
            {"srt without stream id: the first audio", "srt://127.0.0.1:9000", Json::object(), "", "a:0",
             concat({"ffmpeg", "-re", "-dn", "-i", srtNode.inputUrl, "-map", "0:a:0"}, aac)},
            {"rtsp over tcp", "rtsp://127.0.0.1:8554/live", Json::object(), "0x101", "a:0",
             concat({"ffmpeg", "-rtsp_transport", "tcp", "-dn", "-i", rtspNode.inputUrl, "-map", "a:0"}, aac)},
            {"UDP in capitals is no udp", "UDP://239.1.1.1:5000", Json::object(), "0x101", "a:0",
             concat(fileHead, aac)},
            {"MP3 takes no profile",
             "/media/clip.ts",
             {{"acodec", "mp4a.40.34"}},
             "",
             "a:0",
             concat(fileHead, {"-b:a", "96000", "-acodec", "libmp3lame", "-f", "flv", out})},
            {"LTP is experimental",
             "/media/clip.ts",
             {{"acodec", "mp4a.40.4"}},
             "",
             "a:0",
             concat(fileHead,
                    {"-b:a", "96000", "-acodec", "aac", "-profile:a", "aac_ltp", "-f", "flv", "-strict", "-2", out})},
            {"a copy has no profile",
             "/media/clip.ts",
             {{"acodec", "passthru"}},
             "",
             "a:0",
             concat(fileHead, {"-b:a", "96000", "-acodec", "copy", "-f", "flv", out})},
            {"vbr still gives a bit rate",
             "/media/clip.ts",
             {{"aquality", "vbr"}, {"acodec", "mp4a.40.1"}},
             "",
             "a:0",
             concat(fileHead, {"-b:a", "96000", "-acodec", "aac", "-profile:a", "aac_main", "-f", "flv", out})},
            {"HE-AAC",
             "/media/clip.ts",
             {{"acodec", "mp4a.40.5"}},
             "",
             "a:0",
             concat(fileHead, {"-b:a", "96000", "-acodec", "libfdk_aac", "-profile:a", "aac_he", "-f", "flv", out})},
        };
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            auto joins = sharedState::state().threadsJoins.size();
            Json output = audioOutput("a");
            for (auto& [k, v] : c.encode.items()) output["encode"][k] = v;
            auto config = vumdak::test::channel({{"uri", c.uri}}, Json::array({output}));
            const std::string scheme = platform::schemeOf(c.uri.get<std::string>());
            const platform::InputNode& node = scheme == "udp"    ? udpNode
                                              : scheme == "srt"  ? srtNode
                                              : scheme == "rtsp" ? rtspNode
                                                                 : fileNode;
            vumdak::test::CapturedLog log;
            audioRun::ffmpegRun_CPU_AudioOnly(node, config, 0, out, c.mapFFmpeg, 96000, "flv", c.aID, "1", log.logger(),
                                              w.channels);
            auto args = ChannelWorld::childArgs();
            ASSERT_EQ(args.size(), 1u) << c.what;
            EXPECT_EQ(args[0], c.args) << c.what;
            // A udp input logs its input node; the others the started line.
            EXPECT_TRUE(log.contains(scheme == "udp" ? node.logText() : joined(args[0]))) << c.what;
            EXPECT_EQ(sharedState::state().threadsJoins.size() - joins, scheme == "udp" ? 1u : 0u) << c.what;
            EXPECT_TRUE(
                log.contains("UID: ch1, PID: " + std::to_string(sharedState::state().pipes.snapshot()[0]->pid())))
                << c.what;
        }

        // No ffmpeg to start: one message, nothing registered, no error.
        sharedState::state().pipes.clear();
        vumdak::test::TempDir empty;
        ::setenv("PATH", empty.path().c_str(), 1);
        auto pids = w.channels.at("ch1")->pidList.size();
        for (const Json& uri : {Json("udp://239.1.1.1:5000"), Json("/media/clip.ts")}) {
            vumdak::test::CapturedLog log;
            auto config = vumdak::test::channel({{"uri", uri}}, Json::array({audioOutput("a", {{"dvr", true}})}));
            audioRun::ffmpegRun_CPU_AudioOnly(udpNode, config, 0, out, "a:0", 96000, "flv", "0x101", "1", log.logger(),
                                              w.channels);
            EXPECT_EQ(log.lines().back(), "ERRO: FFmpeg Run Async") << uri;
            long messages = 0;
            for (const auto& line : log.lines()) messages += line.rfind("ERRO: ", 0) == 0;
            EXPECT_EQ(messages, 1) << uri;
        }
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), pids);
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
    });
}

TEST(AudioOnlyRunner, RealFfmpegEncodesTheAskedCodecAtTheAskedRate) {
    inSandbox([] {
        EncodeWorld w(false);
        const std::string clip = w.dir / "clip.ts";
        vumdak::test::makeClip(clip, 2);
        // The udp and srt forms read the node they are handed: here a clip
        // with the program and pids of a live input, read at full speed.
        const platform::InputNode node{clip, {{"dn", {}}}};
        struct Case {
            const char* what;
            Json uri, encode, aID, mapFFmpeg;
            std::string codec, profile;
            long rate;  // 0: not checked (a copy keeps the input's)
        };
        const Case cases[] = {
            {"AAC LC by stream id", "udp://239.1.1.1:5000", {{"acodec", "mp4a.40.2"}}, "0x101", 1, "aac", "LC", 96000},
            {"MPEG-2 AAC LC by program", "udp://239.1.1.1:5000", {{"acodec", "mp4a.67"}}, "", 1, "aac", "LC", 96000},
            {"AAC LTP, first audio",
             "udp://239.1.1.1:5000",
             {{"acodec", "mp4a.40.4"}},
             "",
             nullptr,
             "aac",
             "LTP",
             96000},
            {"AAC Main over srt, vbr",
             "srt://127.0.0.1:9000",
             {{"acodec", "mp4a.40.1"}, {"aquality", "vbr"}},
             "",
             "a:0",
             "aac",
             "Main",
             96000},
            {"MP3", clip, {{"acodec", "mp4a.40.34"}}, "", "a:0", "mp3", "", 128000},
            {"copy", clip, {{"acodec", "passthru"}}, "", "a:0", "aac", "LC", 0},
        };
        int n = 0;
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            Json output = audioOutput("a");
            for (auto& [k, v] : c.encode.items()) output["encode"][k] = v;
            auto config = vumdak::test::channel({{"uri", c.uri}}, Json::array({output}));
            const std::string target = w.dir / ("out" + std::to_string(n++) + ".flv");
            const long rate = c.rate ? c.rate : 96000;
            audioRun::ffmpegRun_CPU_AudioOnly(node, config, 0, target, c.mapFFmpeg, rate, "flv", c.aID, "1", w.logger(),
                                              w.channels);
            auto pipes = sharedState::state().pipes.snapshot();
            ASSERT_EQ(pipes.size(), 1u) << c.what;
            EXPECT_EQ(pipes[0]->waitFor(vumdak::test::kChildWait), std::optional<int>(0)) << c.what;
            Json streams = vumdak::test::probeStreams(target);
            ASSERT_EQ(streams.size(), 1u) << c.what << ": " << streams;
            EXPECT_EQ(streams[0].value("codec_type", ""), "audio") << c.what;
            EXPECT_EQ(streams[0].value("codec_name", ""), c.codec) << c.what;
            if (!c.profile.empty()) {
                EXPECT_EQ(streams[0].value("profile", ""), c.profile) << c.what;
            }
            if (c.rate) {
                long got = std::stol(streams[0].value("bit_rate", "0"));
                EXPECT_LT(std::labs(got - c.rate), c.rate / 50) << c.what << ": " << got;
            }
        }
    });
}
