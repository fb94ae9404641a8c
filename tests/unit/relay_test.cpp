// The pass-through flow and runner: stream ids from the program values, the
// command line of each input scheme (the logged line is the started one), the
// stream selection when an id is missing, and the failures that end the flow.
#include <gtest/gtest.h>

#include <cstdlib>

#include "channel_fixture.hpp"
#include "pelk/vum/dak/relayRun/relayRun.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::ChannelWorld;
using vumdak::test::inSandbox;
using vumdak::test::joined;

namespace {

using Args = std::vector<std::string>;

Json output(const std::string& name, Json extra = Json::object()) {
    Json o = {{"name", name}, {"vbitrate", 1000}, {"dvr", false}, {"scale", {{"vheight", 720}}}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
}

platform::Record channel(Json in0, Json pipes, Json uid = "ch1") {
    return platform::makeRecord({{"uid", std::move(uid)},
                                 {"packetizer", "x"},
                                 {"out", Json::array({{{"type", "udp"}}})},
                                 {"in", Json::array({std::move(in0)})},
                                 {"pipes", std::move(pipes)}});
}

Args udpArgs(const std::string& input, const std::string& vmap, const std::string& amap, const std::string& name) {
    return {"ffmpeg", "-i",  input,     "-map", vmap,      "-map", amap,
            "-f",     "flv", "-acodec", "copy", "-vcodec", "copy", "rtmp://127.0.0.1:1915/ch1/" + name};
}

// Every started command was logged as it was started.
void expectLoggedAsStarted(const ChannelWorld& w) {
    auto lines = w.lines();
    for (const auto& args : ChannelWorld::childArgs())
        EXPECT_NE(std::find(lines.begin(), lines.end(), joined(args)), lines.end()) << joined(args);
}

}  // namespace

TEST(PassThrough, StreamIdsComeFromTheProgramValues) {
    inSandbox([] {
        ChannelWorld w;
        const std::string in = "udp://239.1.1.1:5000?localaddr=127.0.0.1";
        auto config = channel({{"uri", "udp://239.1.1.1:5000"}},
                              Json::array({
                                  output("a", {{"vprogram", 1.256}, {"aprogram", "1.257"}}),
                                  output("b"),  // no vprogram: the ids of the output before
                                  output("c", {{"vprogram", 7}, {"aprogram", "7.300"}}),
                                  output("d", {{"vprogram", "3.256"}}),  // no aprogram: no audio id
                                  output("e", {{"vprogram", "x.y"}, {"aprogram", 9}}),
                              }));
        relayRun::ffmpegRunPass(config, std::string(), w.logger(), w.channels);

        const std::vector<Args> expected = {
            udpArgs(in, "i:0x100", "i:0x101", "a"),     udpArgs(in, "i:0x100", "i:0x101", "b"),
            udpArgs(in, "p:7:v:0", "i:0x12c", "c"),     udpArgs(in, "i:0x100", "p:3:a:0", "d"),
            udpArgs(in, "p:x.y:v:0", "p:x.y:a:0", "e"),
        };
        EXPECT_EQ(ChannelWorld::childArgs(), expected);
        EXPECT_EQ(w.lines().front(), "FFmpeg Run Pass");
        expectLoggedAsStarted(w);
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), 5u);
        EXPECT_EQ(w.count("Criando master playlist for: ch1"), 5);
        EXPECT_EQ(w.count("ERRO: FFmpeg Run"), 0);
        // The map step runs per output; only an output with a program logs it.
        EXPECT_EQ(w.count("map: 1"), 1);
        EXPECT_EQ(sharedState::state().threadsJoins.size(), 0u);  // no membership
    });
}

TEST(PassThrough, WithoutIdOrProgramTheFirstStreamOfEachKind) {
    inSandbox([] {
        ChannelWorld w;
        auto config = channel({{"uri", "srt://127.0.0.1:9000"}}, Json::array({output("a")}));
        relayRun::ffmpegRunPass(config, std::string(), w.logger(), w.channels);
        Args expected = udpArgs("srt://127.0.0.1:9000?mode=listener", "v:0", "a:0", "a");
        EXPECT_EQ(ChannelWorld::childArgs(), std::vector<Args>{expected});
    });
}

TEST(PassThrough, CommandLineOfEachScheme) {
    inSandbox([] {
        ChannelWorld w;
        sharedState::state().localAddr = "10.0.0.9";
        platform::InputNode node{"rtsp://127.0.0.1:1/live?overrun_nonfatal=1&fifo_size=1000", {{"dn", {}}}};
        const std::string out = "rtmp://127.0.0.1:1915/ch1/hd";
        const Args other = {"-f", "flv", "-acodec", "copy", "-vcodec", "copy", out};
        auto otherArgs = [&](const std::string& path) {
            Args a = {"ffmpeg", "-re", "-fflags", "+genpts", "-i", path};
            a.insert(a.end(), other.begin(), other.end());
            return a;
        };
        struct Case {
            Json in0;
            Args args;
        };
        const Case cases[] = {
            {{{"uri", "udp://239.1.1.1:5000"}, {"miface", "10.0.0.5"}},
             udpArgs("udp://239.1.1.1:5000?localaddr=10.0.0.5", "i:0x100", "i:0x101", "hd")},
            {{{"uri", "udp://239.1.1.1:5000"}, {"miface", nullptr}},
             udpArgs("udp://239.1.1.1:5000?localaddr=10.0.0.9", "i:0x100", "i:0x101", "hd")},
            {{{"uri", "udp://239.1.1.1:5000"}, {"miface", ""}},
             udpArgs("udp://239.1.1.1:5000?localaddr=", "i:0x100", "i:0x101", "hd")},
            {{{"uri", "srt://0.0.0.0:9000"}, {"miface", "10.0.0.5"}},
             udpArgs("srt://0.0.0.0:9000?mode=listener", "i:0x100", "i:0x101", "hd")},
            // The input's video, and its audio by the stream map.
            {{{"uri", "rtsp://127.0.0.1:1/live"}},
             {"ffmpeg", "-dn", "-i", node.inputUrl, "-map", "0:v", "-map", "a:0", "-vcodec", "copy", "-acodec", "copy",
              "-f", "flv", out}},
            {{{"uri", "/media/clip.mp4"}}, otherArgs("/media/clip.mp4")},
            {{{"uri", "UDP://239.1.1.1:5000"}}, otherArgs("UDP://239.1.1.1:5000")},
            {{{"uri", "http://127.0.0.1:1/a b;'c\".ts"}}, otherArgs("http://127.0.0.1:1/a b;'c\".ts")},
        };
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            auto config = channel(c.in0, Json::array({output("hd")}));
            relayRun::ffmpegRun_CPU_Pass(node, config, 0, out, "a:0", "flv", "0x100", "0x101", "1", w.logger(),
                                         w.channels);
            ASSERT_EQ(ChannelWorld::childArgs().size(), 1u) << c.in0;
            EXPECT_EQ(ChannelWorld::childArgs()[0], c.args) << c.in0;
            expectLoggedAsStarted(w);
        }
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), std::size(cases));
    });
}

TEST(PassThrough, AStartThatFailsCostsOnlyItsOutput) {
    inSandbox([] {
        ChannelWorld w;
        vumdak::test::TempDir empty;
        ::setenv("PATH", empty.path().c_str(), 1);  // no ffmpeg to start
        auto config = channel({{"uri", "/media/clip.mp4"}}, Json::array({output("a", {{"dvr", true}}), output("b")}));
        relayRun::ffmpegRunPass(config, std::string(), w.logger(), w.channels);
        const std::vector<std::string> expected = {
            "FFmpeg Run Pass",
            "map: a:0",
            "ffmpeg -re -fflags +genpts -i /media/clip.mp4 -f flv -acodec copy -vcodec copy "
            "rtmp://127.0.0.1:1915/ch1/a",
            "ERRO: FFmpeg Run",
            "map: a:0",
            "ffmpeg -re -fflags +genpts -i /media/clip.mp4 -f flv -acodec copy -vcodec copy "
            "rtmp://127.0.0.1:1915/ch1/b",
            "ERRO: FFmpeg Run"};
        EXPECT_EQ(w.lines(), expected);
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
        EXPECT_FALSE(w.channels.contains("ch1"));
    });
}

TEST(PassThrough, FailuresThatEndTheFlow) {
    inSandbox([] {
        ChannelWorld w;
        struct Case {
            const char* what;
            platform::Record config;
            std::size_t started;  // children of the outputs before the failure
        };
        const Json file = {{"uri", "/media/clip.mp4"}};
        const Case cases[] = {
            {"vheight 720p", channel(file, Json::array({output("a"), output("b", {{"scale", {{"vheight", "720p"}}}})})),
             1},
            {"no vheight", channel(file, Json::array({output("a", {{"scale", Json::object()}})})), 0},
            {"uid a number", channel(file, Json::array({output("a")}), 5), 0},
            {"udp without //", channel({{"uri", "udp:239.1.1.1"}}, Json::array({output("a")})), 0},
            {"no dvr", channel(file, Json::array({{{"name", "a"}, {"vbitrate", 1}, {"scale", {{"vheight", 1}}}}})), 1},
        };
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            EXPECT_THROW(relayRun::ffmpegRunPass(c.config, std::string(), w.logger(), w.channels), platform::Error)
                << c.what;
            EXPECT_EQ(sharedState::state().pipes.size(), c.started) << c.what;
        }
        // Heights that read as whole numbers pass.
        sharedState::state().pipes.clear();
        auto fine = channel(file, Json::array({output("a", {{"scale", {{"vheight", "720"}}}}),
                                               output("b", {{"scale", {{"vheight", 720.5}}}})}));
        relayRun::ffmpegRunPass(fine, std::string(), w.logger(), w.channels);
        EXPECT_EQ(sharedState::state().pipes.size(), 2u);
        // An empty list of outputs only logs the flow's name.
        vumdak::test::CapturedLog own;
        relayRun::ffmpegRunPass(channel(file, Json::array()), std::string(), own.logger(), w.channels);
        EXPECT_EQ(own.lines(), std::vector<std::string>{"FFmpeg Run Pass"});
    });
}

TEST(PassThrough, ARecordedOutputIsReadBackFromTheMediaServer) {
    inSandbox([] {
        ChannelWorld w;
        auto config = channel({{"uri", "/media/clip.mp4"}}, Json::array({output("a"), output("b", {{"dvr", 1}})}));
        relayRun::ffmpegRunPass(config, std::string(), w.logger(), w.channels);
        auto args = ChannelWorld::childArgs();
        ASSERT_EQ(args.size(), 3u);
        EXPECT_EQ(args[2][1], "-i");
        EXPECT_EQ(args[2][2], "rtmp://127.0.0.1:1915/ch1/b");
        EXPECT_EQ(w.channels.at("ch1")->dvrPids.size(), 1u);
    });
}

TEST(PassThrough, SecretsOfTheInputStayOutOfTheLog) {
    inSandbox([] {
        ChannelWorld w;
        platform::InputNode node{"rtsp://u:pw1@127.0.0.1:1/live?overrun_nonfatal=1&fifo_size=1000", {{"dn", {}}}};
        for (const char* uri : {"http://u:pw1@127.0.0.1:1/a.ts", "srt://127.0.0.1:9001?passphrase=pw1pw1pw1pw1",
                                "rtsp://u:pw1@127.0.0.1:1/live"}) {
            relayRun::ffmpegRun_CPU_Pass(node, channel({{"uri", uri}}, Json::array({output("hd")})), 0,
                                         "rtmp://127.0.0.1:1915/ch1/hd", "a:0", "flv", "0x100", "0x101", "1",
                                         w.logger(), w.channels);
        }
        for (const auto& args : ChannelWorld::childArgs())
            EXPECT_NE(joined(args).find("pw1"), std::string::npos) << joined(args);  // FFmpeg gets them
        for (const auto& line : w.lines()) EXPECT_EQ(line.find("pw1"), std::string::npos) << line;
        EXPECT_EQ(w.count("ffmpeg -re -fflags +genpts -i http://u:***@127.0.0.1:1/a.ts -f flv -acodec copy -vcodec "
                          "copy rtmp://127.0.0.1:1915/ch1/hd"),
                  1);
    });
}
