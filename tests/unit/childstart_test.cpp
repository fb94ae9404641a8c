// The common start and registration of a runner's child: what a start that
// fails leaves (nothing), the membership of a multicast input, and the
// registration with its channel (id, log line, playlist, recorders).
#include "pelk/vum/dak/childStart/childStart.hpp"

#include <gtest/gtest.h>

#include "channel_fixture.hpp"
#include "pelk/vum/dak/dvr/dvr.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::ChannelWorld;
using vumdak::test::inSandbox;

namespace {

// Gives the step itself, not a running child: the process begins only when startChild or
// startGuarded calls it, so each use starts a new one. Its 20 seconds are meant to outlast the
// checks, so that the child still runs while it is registered.
childStart::StartStep sleeper() {
    return [] { return platform::ChildProcess::start(std::vector<std::string>{"sleep", "20"}); };
}

// Each element of pipes describes one output of ch1. The tests give an output the position of its
// element here as the first value of its triple, so the two must be kept in step.
platform::Record channel(Json pipes) {
    return platform::makeRecord({{"uid", "ch1"}, {"packetizer", "x"}, {"pipes", std::move(pipes)}});
}

}  // namespace

TEST(ChildStart, AFailedStartLeavesOneMessageAndNothingElse) {
    inSandbox([] {
        ChannelWorld w;
        // The step itself throws, as the path does not exist. The scheme is udp on purpose: with
        // no join thread afterwards, the failure is shown to end the start before the membership
        // is set up.
        auto pipe = childStart::startChild(
            [] { return platform::ChildProcess::start(std::vector<std::string>{"/nonexistent/ffmpeg"}); }, "udp",
            "239.1.1.1", "127.0.0.1", w.logger());
        EXPECT_EQ(pipe, nullptr);
        EXPECT_EQ(w.lines(), std::vector<std::string>{"ERRO: FFmpeg Run Async"});
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
        EXPECT_EQ(sharedState::state().threadsJoins.size(), 0u);

        // A runner hands on whatever startChild gave it, so a null handle has to be accepted here.
        // The output asks for a recorder and would get a playlist, yet the log stays at its one
        // line and neither the channel entry nor its folder appears.
        childStart::registerChild(channel(Json::array({{{"name", "hd"}, {"vbitrate", 1}, {"dvr", true}}})), w.channels,
                                  w.logger(), pipe, {{0, "rtmp://127.0.0.1:1915/ch1/hd", "hd"}});
        EXPECT_EQ(w.lines().size(), 1u);
        EXPECT_FALSE(w.channels.contains("ch1"));
        EXPECT_FALSE(std::filesystem::exists(w.pathSRS + "/objs/nginx/html/ch1"));
    });
}

TEST(ChildStart, ARefusalLogsTheStartsOneMessageAndItsReasonGoesToStandardError) {
    vumdak::test::CapturedLog log;
    ::testing::internal::CaptureStderr();
    // The value in the reason holds a real line feed, while the text expected on standard error
    // holds a backslash and an n. The log gets the fixed message only, without the reason.
    childStart::unlessRefused(log.logger(), [] { throw childStart::Refused("the program id 'x\ny' is not a number"); });
    const std::string standardError = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERRO: FFmpeg Run Async"});
    // An outside value in the reason starts no line of its own.
    EXPECT_EQ(standardError, "vum-dak: FFmpeg Run Async: the program id 'x\\ny' is not a number\n");

    // Any other failure is the runner's: it passes through, logged by no one here.
    EXPECT_THROW(childStart::unlessRefused(log.logger(), [] { throw platform::Error("no vgop"); }), platform::Error);
    bool ran = false;
    // A step that succeeds runs before the call returns and adds nothing to the log: the one line
    // counted below is still that of the first refusal.
    childStart::unlessRefused(log.logger(), [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(ChildStart, OnlyAUdpInputGetsAMembershipThread) {
    inSandbox([] {
        ChannelWorld w;
        // The scheme is compared exactly: "UDP" gets no thread, and neither does a file path
        // standing where the scheme would be.
        const std::vector<std::pair<Json, std::size_t>> cases = {
            {"srt", 0}, {"rtsp", 0}, {"UDP", 0}, {"/media/a.ts", 0}, {"udp", 1}};
        for (const auto& [scheme, joins] : cases) {
            // The list of join threads is shared and keeps growing, so each case counts only what
            // its own start added.
            auto before = sharedState::state().threadsJoins.size();
            auto pipe = childStart::startChild(sleeper(), scheme, "239.1.1.1", "127.0.0.1", w.logger());
            ASSERT_NE(pipe, nullptr);
            EXPECT_EQ(sharedState::state().pipes.snapshot().back(), pipe) << scheme;
            EXPECT_EQ(sharedState::state().threadsJoins.size() - before, joins) << scheme;
        }
        EXPECT_EQ(w.count("Chamando thread Join Group: 239.1.1.1"), 1);
        EXPECT_EQ(sharedState::state().pipes.size(), cases.size());
    });
}

TEST(ChildStart, AFailureAfterTheStartKeepsTheChild) {
    inSandbox([] {
        ChannelWorld w;
        // A group that is no text cannot be joined: the child started and is
        // in `pipes`, and it is handed back for registration.
        auto pipe = childStart::startChild(sleeper(), "udp", Json::array(), "127.0.0.1", w.logger());
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(w.lines(), std::vector<std::string>{"ERRO: FFmpeg Run Async"});
        EXPECT_EQ(sharedState::state().pipes.size(), 1u);

        // The second step runs once the child is in pipes, so its exception costs a log line but
        // not the handle. The line is the message passed in here, not the fixed one that
        // startChild logs.
        auto other = childStart::startGuarded(
            sleeper(), [](const sharedState::Pipe&) { throw platform::Error("after"); }, "ERRO: FFmpeg Run",
            w.logger());
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(w.lines().back(), "ERRO: FFmpeg Run");
        EXPECT_EQ(sharedState::state().pipes.size(), 2u);
    });
}

TEST(ChildStart, RegistrationRecordsTheChildAndStartsTheRecordersAsked) {
    inSandbox([] {
        ChannelWorld w;
        // dvr: true and 1 record, the text "true" and 0 do not.
        auto config = channel(Json::array({{{"name", "a"}, {"vbitrate", 100}, {"dvr", true}},
                                           {{"name", "b"}, {"vbitrate", 200}, {"dvr", "true"}},
                                           {{"name", "c"}, {"vbitrate", 300}, {"dvr", 1}},
                                           {{"name", "d"}, {"vbitrate", 400}, {"dvr", 0}}}));
        // With srt there is no join thread and so no line about one, which lets the check below
        // expect the registration's line at the front of the log.
        auto pipe = childStart::startChild(sleeper(), "srt", "", "", w.logger());
        std::vector<childStart::OutputTriple> outputs;
        for (std::size_t k = 0; k < 4; ++k) {
            std::string name(1, static_cast<char>('a' + k));
            outputs.push_back({k, "rtmp://127.0.0.1:1915/ch1/" + name, name});
        }
        childStart::registerChild(config, w.channels, w.logger(), pipe, outputs);

        auto entry = w.channels.at("ch1");
        EXPECT_EQ(entry->pidList, Json::array({pipe->pid()}));
        EXPECT_EQ(w.lines().front(), "UID: ch1, PID: " + std::to_string(pipe->pid()));
        EXPECT_EQ(w.count("Criando master playlist for: ch1"), 1);
        // The playlist is read from the folder ch1/a, so "../d" leads to ch1/d. Output d is listed
        // although its dvr of 0 gives it no recorder: the playlist does not depend on dvr.
        EXPECT_NE(w.playlist("ch1").find("../d/chunks.m3u8"), std::string::npos);

        auto args = ChannelWorld::childArgs();
        ASSERT_EQ(args.size(), 3u);  // the child, then the recorders of a and c, in that order
        // Index 2 is the recorder's input, after "ffmpeg" and "-i".
        EXPECT_EQ(args[1][2], "rtmp://127.0.0.1:1915/ch1/a");
        EXPECT_EQ(args[2][2], "rtmp://127.0.0.1:1915/ch1/c");
        EXPECT_EQ(entry->dvrPids.size(), 2u);
        EXPECT_TRUE(std::filesystem::is_directory("DVR/ch1/a"));
        EXPECT_FALSE(std::filesystem::exists("DVR/ch1/b"));
    });
}

TEST(ChildStart, TheEarlierRecordersOfAChildsOutputsMakeWayAtOnce) {
    inSandbox([] {
        ChannelWorld w;
        vumdak::test::TempDir bin;
        // Recorders that note when their SIGINT comes, and take a second to
        // close their segment, as a real one takes until its next packet.
        const std::string asked = w.dir / "asked";
        // The empty for loop leaves the last argument, the output pattern, in $last. A shell runs
        // its trap only after the current foreground command ends, so the short sleeps keep the
        // noted time within about 0.05 seconds of the signal.
        vumdak::test::writeFile(bin / "ffmpeg",
                                "#!/bin/sh\nfor last; do :; done\ntrap 'echo \"$(date +%s.%N) $last\" >> " + asked +
                                    "; sleep 1; exit 0' INT\nwhile :; do sleep 0.05; done\n");
        std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
        vumdak::test::prependPath(bin.path());
        auto config = channel(Json::array(
            {{{"name", "a"}, {"vbitrate", 100}, {"dvr", true}}, {{"name", "b"}, {"vbitrate", 200}, {"dvr", true}}}));
        std::vector<childStart::OutputTriple> outputs;
        for (std::string name : {"a", "b"}) {
            // The size is read before the element is added, so a gets position 0 and b position 1,
            // as in config.
            outputs.push_back({outputs.size(), "rtmp://127.0.0.1:1915/ch1/" + name, name});
            // Left from an earlier publisher, which has ended.
            dvr::ffmpegRunDVR(config, outputs.back().outFilename, name, w.channels, w.logger());
        }
        auto earlier = sharedState::state().pipes.snapshot();
        ASSERT_EQ(earlier.size(), 2u);
        // A SIGINT that came before the trap was set would end the shell without a note. Its first
        // sleep is started after the trap line, so a descendant shows that the signal can be
        // caught.
        for (const auto& recorder : earlier)
            ASSERT_TRUE(vumdak::test::waitFor(vumdak::test::kChildWait, [&] {
                return !platform::descendants(recorder->pid()).empty();  // its trap is set
            }));

        // One child publishes both anew.
        auto pipe = childStart::startChild(sleeper(), "srt", "", "", w.logger());
        // Nothing below waits, so this call must return only after both earlier recorders have
        // noted their signal and ended.
        childStart::registerChild(config, w.channels, w.logger(), pipe, outputs);
        auto lines = vumdak::test::splitLines(vumdak::test::readFile(asked));
        ASSERT_EQ(lines.size(), 2u);
        const double first = std::stod(lines[0]), second = std::stod(lines[1]);
        // Asked one after the other, the two would be at least 1 second apart, the length of the
        // sleep in the trap; asked together they differ by little more than one 0.05 second loop.
        // stod reads the time and stops at the space before the pattern.
        EXPECT_LT(second - first, 0.5) << "the second was asked once the first had closed: " << lines[0] << ", "
                                       << lines[1];
        // Status 0 comes from the trap's own exit; a killed recorder would give a negative signal
        // number.
        for (const auto& recorder : earlier) EXPECT_EQ(recorder->poll(), 0);
        // Each output has a recorder of its own again.
        auto now = sharedState::state().pipes.snapshot();
        // Five are the two ended recorders, which stay registered, the new publisher and its two
        // new recorders.
        EXPECT_EQ(now.size(), 5u);
        for (const auto& name : {"a", "b"}) EXPECT_NE(dvr::liveRecorderOf("ch1", name), nullptr) << name;
        for (const auto& child : now) {
            child->kill();
            child->wait();
        }
    });
}

TEST(ChildStart, AnOutputWithoutDvrEndsTheRunnerWithTheChildRegistered) {
    inSandbox([] {
        ChannelWorld w;
        auto config = channel(Json::array({{{"name", "a"}, {"vbitrate", 100}}}));
        auto pipe = childStart::startChild(sleeper(), "srt", "", "", w.logger());
        // The missing dvr is only met after the pid and the playlist have been recorded, so the
        // exception undoes neither. The one handle in pipes is the publisher's, as no recorder was
        // started.
        EXPECT_THROW(
            childStart::registerChild(config, w.channels, w.logger(), pipe, {{0, "rtmp://127.0.0.1:1915/ch1/a", "a"}}),
            platform::Error);
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), 1u);
        EXPECT_NE(w.playlist("ch1").find("../a/chunks.m3u8"), std::string::npos);
        EXPECT_EQ(sharedState::state().pipes.size(), 1u);
    });
}
