// The file-loop flow: its command line, the two playlist writes per output,
// recorders, and what a failed start or an unwritable playlist leaves.
#include <gtest/gtest.h>

#include <cstdlib>

#include "channel_fixture.hpp"
#include "pelk/vum/dak/replayRun/replayRun.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::ChannelWorld;
using vumdak::test::inSandbox;
using vumdak::test::joined;

namespace {

using Args = std::vector<std::string>;

platform::Record channel(const std::string& uri, Json pipes) {
    return platform::makeRecord({{"uid", "lp"},
                                 {"packetizer", "x"},
                                 {"out", Json::array({{{"type", "udp"}}})},
                                 {"in", Json::array({{{"uri", uri}}})},
                                 {"pipes", std::move(pipes)}});
}

Json output(const std::string& name, Json dvr = false) { return {{"name", name}, {"vbitrate", 1}, {"dvr", dvr}}; }

Args loopArgs(const std::string& path, const std::string& name) {
    return {
        "ffmpeg", "-re", "-fflags", "+genpts", "-stream_loop", "-1",      "-i",   path,
        "-dn",    "-f",  "flv",     "-acodec", "copy",         "-vcodec", "copy", "rtmp://127.0.0.1:1915/lp/" + name};
}

}  // namespace

TEST(FileLoop, EachOutputReplaysTheInputUnderItsName) {
    inSandbox([] {
        ChannelWorld w;
        // Blanks and shell characters reach FFmpeg inside one argument.
        const std::string path = w.dir / "my clip; $(touch x) 'a'.mp4";
        auto config = channel(path, Json::array({output("a"), output("b", true)}));
        replayRun::ffmpegRunLoop(config, std::string(), w.logger(), w.channels);

        auto args = ChannelWorld::childArgs();
        ASSERT_EQ(args.size(), 3u);  // two loops, then the recorder of b
        EXPECT_EQ(args[0], loopArgs(path, "a"));
        EXPECT_EQ(args[1], loopArgs(path, "b"));
        EXPECT_EQ(args[2][2], "rtmp://127.0.0.1:1915/lp/b");

        auto entry = w.channels.at("lp");
        const std::string playlist = "Criando master playlist for: lp";
        const std::vector<std::string> expected = {
            "FFmpeg Loop", joined(args[0]), playlist, "UID: lp, PID: " + std::to_string(entry->pidList[0].get<int>()),
            playlist,      joined(args[1]), playlist, "UID: lp, PID: " + std::to_string(entry->pidList[1].get<int>()),
            playlist};
        // The lines of the flow itself (the playlist also logs the outputs it lists).
        std::vector<std::string> lines;
        for (const auto& l : w.lines())
            if (l.rfind("[{", 0) != 0) lines.push_back(l);
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
        EXPECT_EQ(entry->pidList.size(), 2u);
        EXPECT_EQ(entry->dvrPids.size(), 1u);
        EXPECT_NE(w.playlist("lp").find("../b/chunks.m3u8"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists("x"));
    });
}

TEST(FileLoop, AFailedStartRegistersNothingAndTheNextOutputGoesOn) {
    inSandbox([] {
        ChannelWorld w;
        vumdak::test::TempDir empty;
        ::setenv("PATH", empty.path().c_str(), 1);
        auto config = channel("/media/a.mp4", Json::array({output("a"), output("b")}));
        replayRun::ffmpegRunLoop(config, std::string(), w.logger(), w.channels);
        const std::vector<std::string> expected = {"FFmpeg Loop", joined(loopArgs("/media/a.mp4", "a")),
                                                   "ERRO: FFmpeg Run Async", joined(loopArgs("/media/a.mp4", "b")),
                                                   "ERRO: FFmpeg Run Async"};
        EXPECT_EQ(w.lines(), expected);
        EXPECT_FALSE(w.channels.contains("lp"));
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
    });
}

TEST(FileLoop, FailuresAfterTheStartEndTheFlowWithTheChildRegistered) {
    inSandbox([] {
        ChannelWorld w;
        // A playlist that cannot be written: reported by the start, then the
        // registration's own write ends the flow before any recorder.
        sharedState::state().pathSRS = w.dir / "nowhere";
        auto config = channel("/media/a.mp4", Json::array({output("a", true), output("b")}));
        EXPECT_THROW(replayRun::ffmpegRunLoop(config, std::string(), w.logger(), w.channels), std::exception);
        EXPECT_EQ(w.count("ERRO: FFmpeg Run Async"), 1);
        EXPECT_EQ(w.channels.at("lp")->pidList.size(), 1u);
        EXPECT_EQ(sharedState::state().pipes.size(), 1u);
        EXPECT_TRUE(w.channels.at("lp")->dvrPids.empty());

        // An output without `dvr`: its child is registered, the next is not started.
        ChannelWorld v;
        auto noDvr = channel("/media/a.mp4", Json::array({{{"name", "a"}, {"vbitrate", 1}}, output("b")}));
        EXPECT_THROW(replayRun::ffmpegRunLoop(noDvr, std::string(), v.logger(), v.channels), platform::Error);
        EXPECT_EQ(v.channels.at("lp")->pidList.size(), 1u);
        EXPECT_EQ(sharedState::state().pipes.size(), 1u);

        // An empty list of outputs only logs the flow's name.
        ChannelWorld u;
        replayRun::ffmpegRunLoop(channel("/media/a.mp4", Json::array()), std::string(), u.logger(), u.channels);
        EXPECT_EQ(u.lines(), std::vector<std::string>{"FFmpeg Loop"});
    });
}
