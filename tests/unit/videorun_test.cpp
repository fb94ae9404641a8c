// The video-only flow and its CPU runner: the working values per output and
// their carry-over, the engine choice, the failures that end the flow, the
// command line of each input scheme, the stream selections FFmpeg takes, the
// registration, and the real ffmpeg encoding what the record asks.
#include "pelk/vum/dak/videoRun/videoRun.hpp"

#include <gtest/gtest.h>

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

// An output of a video-only channel on the CPU; extra is merged into it (a
// null in extra removes that key).
Json videoOutput(const std::string& name, const Json& extra = Json::object()) {
    // "1.256" is program 1 and stream 256, which the graphs show as 0x100. "avc1.4d401f" ends in
    // 0x1f = 31, expected as "-level 3.1". The quality is a number here, used for "-crf" only when
    // the bit rate is 0.
    Json o = {{"name", name},
              {"dvr", false},
              {"vbitrate", 1000000},
              {"vprogram", "1.256"},
              {"decode", {{"vdecoder", "x264"}}},
              {"scale", {{"vscaler", "x264"}, {"vaspect", "stretch"}, {"vwidth", 640}, {"vheight", 360}}},
              {"encode",
               {{"vencoder", "x264"},
                {"vbitrate", 500000},
                {"vcodec", "avc1.4d401f"},
                {"vquality", 20},
                {"vmode", "fast"},
                {"vgop", 50}}}};
    // Nested records are merged key by key, so {"encode": {"vgop": "75"}} leaves the other encode
    // values alone. Because null removes a key, a key that must be present with a null value has
    // to be assigned after this call.
    o.merge_patch(extra);
    return o;
}

const Json udpIn = {{"uri", "udp://239.1.1.1:5000"}};
// The node holds the input address FFmpeg is given. It is made from the same address as udpIn, and
// the two must stay in step, since the runner takes the scheme from the record and the input from
// the node.
const platform::InputNode udpNode = vumdak::test::probeNode("udp://239.1.1.1:5000");

// The CPU options from "-vcodec" on, for the default output.
Args cpuTail(const std::string& target, const std::string& f = "flv", const std::string& bv = "500000") {
    // The order is fixed: the value after "-g" sits at index 9, and a test below replaces it
    // there. Adding an option before it moves that index.
    Args a = {"-vcodec", "libx264", "-profile:v",  "main", "-level", "3.1", "-preset", "fast",
              "-g",      "50",      "-keyint_min", "30",   "-vsync", "-1",  "-b:v",    bv};
    // The quality stands only where no bit rate is asked.
    if (bv == "0") a = concat(a, {"-crf", "20"});
    return concat(a, {"-f", f, target});
}

// Only the GPU lines carry "-hwaccel". On a CPU line the value is found empty, and the answer is
// false.
bool isGpu(const Args& args) { return valueOf(args, "-hwaccel") == "cuvid"; }

// Each command line must be a whole log line, not a part of one. With no children the loop has
// nothing to check, so callers make sure first that some were started.
void expectLoggedAsStarted(const ChannelWorld& w) {
    auto lines = w.lines();
    for (const auto& args : ChannelWorld::childArgs())
        EXPECT_NE(std::find(lines.begin(), lines.end(), joined(args)), lines.end()) << joined(args);
}

// The flow appends the output's name to this, so the last argument of a child tells which output
// it belongs to.
const std::string rtmp = "rtmp://127.0.0.1:1915/ch1/";

}  // namespace

// The four outputs run in one call because the subject is what passes from one to the next: b
// inherits a's stream id, while the engine, the device and the bit rate are settled anew for each.
TEST(VideoOnlyFlow, WorkingValuesCarryOverAndPickTheEngine) {
    inSandbox([] {
        EncodeWorld w;
        auto config = vumdak::test::channel(
            udpIn, Json::array({
                       // nvenc.1 names no engine; the decoder word says CPU.
                       videoOutput("a", {{"encode", {{"vencoder", "nvenc.1"}}}}),
                       // No vprogram: no program, the video id of the output before.
                       videoOutput("b", {{"vprogram", nullptr},
                                         {"decode", {{"vdecoder", "nvdec.0"}}},
                                         {"encode", {{"vencoder", "nvenc"}}}}),
                       // A program without a stream id; GPU by the decoder word
                       // even without a scale record (no size: 0 by 0).
                       videoOutput("c", {{"vprogram", 7},
                                         {"scale", nullptr},
                                         {"decode", {{"vdecoder", "nvenc"}}},
                                         {"encode", {{"vencoder", "nvenc.2"}, {"vbitrate", "700000"}}}}),
                       // Neither word names an engine: typeTranscoder ("CPU").
                       videoOutput("d", {{"vprogram", "1.300"},
                                         {"decode", {{"vdecoder", "nvdec.0"}}},
                                         {"encode", {{"vencoder", "nvenc.0"}}}}),
                   }));
        videoRun::ffmpegRunVideoOnly(config, udpNode, w.logger(), w.channels);

        auto args = ChannelWorld::childArgs();
        // The loop below indexes the expected table by child, so any other number must end the
        // test here.
        ASSERT_EQ(args.size(), 4u);
        struct Expect {
            bool gpu;
            std::string graph, gpuIndex, bv, target;
        };
        // The stream id is printed in hex: "1.256" gives 0x100 and "1.300" gives 0x12c, as 256 +
        // 44 = 300. b has no vprogram and keeps 0x100. c has the program 7 alone, so the id is
        // dropped and the graph selects by program. A plain "nvenc" is device 0, "nvenc.2" is
        // device 2.
        const Expect expected[] = {
            {false, "[i:0x100]scale=w=640:h=360[s0]", "", "500000", rtmp + "a"},
            {true, "[i:0x100]scale_npp=w=640:h=360[s0]", "0", "500000", rtmp + "b"},
            {true, "[p:7]scale_npp=w=0:h=0[s0]", "2", "700000", rtmp + "c"},
            {false, "[i:0x12c]scale=w=640:h=360[s0]", "", "500000", rtmp + "d"},
        };
        for (std::size_t i = 0; i < args.size(); ++i) {
            EXPECT_EQ(isGpu(args[i]), expected[i].gpu) << i;
            EXPECT_EQ(valueOf(args[i], "-filter_complex"), expected[i].graph) << i;
            EXPECT_EQ(valueOf(args[i], "-hwaccel_device"), expected[i].gpuIndex) << i;
            // c gives its bit rate as the text "700000", which is accepted, and d is back at
            // 500000: the bit rate of one output does not leak into the next.
            EXPECT_EQ(valueOf(args[i], "-b:v"), expected[i].bv) << i;
            EXPECT_EQ(valueOf(args[i], "-f"), "flv") << i;
            EXPECT_EQ(args[i].back(), expected[i].target) << i;
        }
        EXPECT_EQ(w.lines().front(), "FFmpeg Run Video Only");
        // c has no scale record, yet on the GPU decoder word this is no error: the size is simply
        // 0 by 0. With the x264 decoder word the same gap ends the flow, as the failures test
        // shows.
        EXPECT_EQ(w.count("ERRO: Set Scale"), 0);
        EXPECT_EQ(w.count("map: 7"), 1);
        expectLoggedAsStarted(w);
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), 4u);
        // The input is udp, so each child brings one join thread, whichever engine runs it.
        EXPECT_EQ(sharedState::state().threadsJoins.size(), 4u);
    });
}

TEST(VideoOnlyFlow, OutputKindGivesContainerAndAddress) {
    inSandbox([] {
        EncodeWorld w;
        // Only the kind "udp" in small letters gives MPEG-TS to the multicast address. The others,
        // "UDP" included, are published as FLV to the RTMP address with the output's name.
        const std::pair<Json, std::pair<std::string, std::string>> cases[] = {
            {"udp", {"mpegts", "udp://224.2.2.10:9000"}},
            {"pulledhls", {"flv", rtmp + "hd"}},
            {"dash", {"flv", rtmp + "hd"}},
            {"UDP", {"flv", rtmp + "hd"}},
        };
        for (const auto& [type, publishing] : cases) {
            // Without this the children of earlier kinds would still be listed, and args[0] would
            // be the first kind's child each time.
            sharedState::state().pipes.clear();
            videoRun::ffmpegRunVideoOnly(vumdak::test::channel(udpIn, Json::array({videoOutput("hd")}), type), udpNode,
                                         w.logger(), w.channels);
            auto args = ChannelWorld::childArgs();
            ASSERT_EQ(args.size(), 1u) << type;
            EXPECT_EQ(valueOf(args[0], "-f"), publishing.first) << type;
            EXPECT_EQ(args[0].back(), publishing.second) << type;
        }
    });
}

// Two sorts of failure are kept apart. Records the flow cannot work with throw and end it, leaving
// the children already started. Outputs FFmpeg would refuse are skipped with one error line, and
// the next output still runs.
TEST(VideoOnlyFlow, FailuresEndTheFlowAtTheirOutput) {
    inSandbox([] {
        EncodeWorld w;
        const Json file = {{"uri", "/media/clip.ts"}};
        const platform::InputNode fileNode = vumdak::test::probeNode("/media/clip.ts");
        struct Case {
            const char* what;
            platform::Record config;
            // This also proves the order of work: outputs are started one at a time, so a bad
            // second output leaves exactly one child behind.
            std::size_t started;  // children of the outputs before the failure
            bool logsFlowName;
        };
        // The helper builds a complete channel, and the key is then erased to get the gap the case
        // needs.
        auto noOut = vumdak::test::channel(file, Json::array({videoOutput("a")}));
        noOut->erase("out");
        auto noIn = vumdak::test::channel(file, Json::array({videoOutput("a")}));
        noIn->erase("in");
        // Only the missing output kind fails before the flow logs its name; the others fail after
        // it. In the last case the third output is valid but never reached, hence 1 and not 2.
        const Case cases[] = {
            {"no output kind", noOut, 0, false},
            {"x264 decoder without scale record",
             vumdak::test::channel(file, Json::array({videoOutput("a", {{"scale", nullptr}})})), 0, true},
            {"no input: no map, no runner", noIn, 0, true},
            {"bit rate 500k",
             vumdak::test::channel(
                 file, Json::array({videoOutput("a"), videoOutput("b", {{"encode", {{"vbitrate", "500k"}}}})})),
             1, true},
            {"runner fails on output 2 of 3 (no vgop)",
             vumdak::test::channel(
                 file, Json::array(
                           {videoOutput("a"), videoOutput("b", {{"encode", {{"vgop", nullptr}}}}), videoOutput("c")})),
             1, true},
        };
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            vumdak::test::CapturedLog own;
            EXPECT_THROW(videoRun::ffmpegRunVideoOnly(c.config, fileNode, own.logger(), w.channels), platform::Error)
                << c.what;
            EXPECT_EQ(sharedState::state().pipes.size(), c.started) << c.what;
            auto lines = own.lines();
            // The emptiness check comes first because front on an empty list is undefined, and the
            // case without an output kind may log nothing at all.
            EXPECT_EQ(!lines.empty() && lines.front() == "FFmpeg Run Video Only", c.logsFlowName) << c.what;
        }
        // The map step that fails on the first output is logged before the end.
        vumdak::test::CapturedLog own;
        EXPECT_THROW(videoRun::ffmpegRunVideoOnly(noIn, fileNode, own.logger(), w.channels), platform::Error);
        EXPECT_TRUE(own.contains("ERRO: Set Map"));

        // What FFmpeg would refuse fails its own output alone: one error
        // line, and the flow goes on with the next output.
        const std::tuple<const char*, Json, Json> refusals[] = {
            {"udp program that is no number", udpIn, {{"vprogram", "1.x"}}},
            {"HEVC has no CPU encoder", file, {{"encode", {{"vcodec", "hev1.1.6.L120.B0"}}}}},
        };
        for (const auto& [what, in0, refused] : refusals) {
            sharedState::state().pipes.clear();
            vumdak::test::CapturedLog own;
            // Standard error is captured around the whole flow because a refusal is reported in
            // two places: the line in the log and its reason on standard error. Each must appear
            // exactly once.
            const std::string standardError = vumdak::test::standardErrorOf([&] {
                videoRun::ffmpegRunVideoOnly(
                    vumdak::test::channel(in0, Json::array({videoOutput("a", refused), videoOutput("b")})),
                    in0 == udpIn ? udpNode : fileNode, own.logger(), w.channels);
            });
            const auto args = ChannelWorld::childArgs();
            ASSERT_EQ(args.size(), 1u) << what;
            EXPECT_EQ(args[0].back(), rtmp + "b") << what;
            EXPECT_EQ(vumdak::test::refusalLines(own), 1) << what;
            EXPECT_EQ(vumdak::test::refusalReasons(standardError).size(), 1u) << what << ": " << standardError;
        }

        // An engine that is neither word starts nothing and logs nothing for
        // its output; the flow goes on. An empty list logs the flow's name.
        sharedState::state().pipes.clear();
        // This value is shared and is used when neither word of an output names an engine. It is
        // changed only after the cases above, which run with the value set before. Output b still
        // starts, since its x264 decoder word is enough.
        sharedState::state().typeTranscoder = "FPGA";
        auto config = vumdak::test::channel(
            file, Json::array(
                      {videoOutput("a", {{"decode", {{"vdecoder", "nvdec.0"}}}, {"encode", {{"vencoder", "nvenc.0"}}}}),
                       videoOutput("b")}));
        vumdak::test::CapturedLog quiet;
        videoRun::ffmpegRunVideoOnly(config, fileNode, quiet.logger(), w.channels);
        auto args = ChannelWorld::childArgs();
        ASSERT_EQ(args.size(), 1u);
        EXPECT_EQ(args[0].back(), rtmp + "b");
        EXPECT_EQ(quiet.lines().front(), "FFmpeg Run Video Only");
        vumdak::test::CapturedLog empty;
        videoRun::ffmpegRunVideoOnly(vumdak::test::channel(file, Json::array()), fileNode, empty.logger(), w.channels);
        // The whole log is compared, so an empty list must produce the flow's name and not one
        // line more.
        EXPECT_EQ(empty.lines(), std::vector<std::string>{"FFmpeg Run Video Only"});
    });
}

// The runner is called directly, without the flow, so the stream id, the program and the sizes are
// exactly those of the case and nothing is carried over from another output.
TEST(CpuVideoOnly, CommandLineOfEachScheme) {
    inSandbox([] {
        EncodeWorld w;
        const std::string out = rtmp + "hd";
        // udp, srt and file inputs share this start with "-re". The rtsp line has none; it begins
        // with the transport option instead.
        const Args udpIn_ = {"ffmpeg", "-re", "-dn", "-i", udpNode.inputUrl};
        struct Case {
            const char* what;
            Json in0;
            // This replaces the whole decode record, so most cases have no vdecoder. The runner
            // must manage without it, since its engine is already decided.
            Json decode;  // the output's decode record
            Json videoID, mapFFmpeg;
            Args args;
            std::size_t joins;
        };
        const platform::InputNode srtNode = vumdak::test::probeNode("srt://127.0.0.1:9000");
        const platform::InputNode rtspNode = vumdak::test::probeNode("rtsp://127.0.0.1:8554/live");
        const platform::InputNode fileNode = vumdak::test::probeNode("/media/clip.ts");
        // On the CPU the mode's word does not matter: weave, bob and the empty text all give
        // yadif=mode=1, and only a missing or null mode leaves it out. For udp the selection falls
        // from stream id to program to the first video: "[i:0x100]", "[p:1]", "[0:v:0]".
        const Case cases[] = {
            {"udp by stream id",
             udpIn,
             {{"vdecoder", "x264"}},
             "0x100",
             1,
             concat(udpIn_,
                    concat({"-filter_complex", "[i:0x100]scale=w=640:h=360[s0]", "-map", "[s0]"}, cpuTail(out))),
             1},
            {"udp by program, any mode is yadif",
             udpIn,
             {{"vmode", "weave"}},
             "",
             1,
             concat(udpIn_,
                    concat({"-filter_complex", "[p:1]yadif=mode=1[s0];[s0]scale=w=640:h=360[s1]", "-map", "[s1]"},
                           cpuTail(out))),
             1},
            {"udp, an empty mode deinterlaces too",
             udpIn,
             {{"vmode", ""}},
             "0x100",
             1,
             concat(udpIn_,
                    concat({"-filter_complex", "[i:0x100]yadif=mode=1[s0];[s0]scale=w=640:h=360[s1]", "-map", "[s1]"},
                           cpuTail(out))),
             1},
            {"udp without program: the first video",
             udpIn,
             {{"vmode", nullptr}},
             "",
             nullptr,
             concat(udpIn_, concat({"-filter_complex", "[0:v:0]scale=w=640:h=360[s0]", "-map", "[s0]"}, cpuTail(out))),
             1},
            {"srt without stream id: the first video",
             {{"uri", "srt://127.0.0.1:9000"}},
             Json::object(),
             "",
             "a:0",
             concat({"ffmpeg", "-re", "-dn", "-i", srtNode.inputUrl},
                    concat({"-filter_complex", "[0:v:0]scale=w=640:h=360[s0]", "-map", "[s0]"}, cpuTail(out))),
             0},
            {"rtsp over tcp",
             {{"uri", "rtsp://127.0.0.1:8554/live"}},
             Json::object(),
             "0x100",
             "a:0",
             concat({"ffmpeg", "-rtsp_transport", "tcp", "-dn", "-i", rtspNode.inputUrl, "-filter_complex",
                     "[0:v]scale=w=640:h=360[s0]", "-map", "[s0]"},
                    cpuTail(out)),
             0},
            {"a file, deinterlaced",
             {{"uri", "/media/clip.ts"}},
             {{"vmode", "bob"}},
             "0x100",
             "a:0",
             concat({"ffmpeg", "-re", "-dn", "-i", "/media/clip.ts", "-filter_complex",
                     "[0:v]yadif=mode=1[s0];[s0]scale=w=640:h=360[s1]", "-map", "[s1]"},
                    cpuTail(out)),
             0},
            {"UDP in capitals is no udp",
             {{"uri", "UDP://239.1.1.1:5000"}},
             Json::object(),
             "0x100",
             "a:0",
             concat({"ffmpeg", "-re", "-dn", "-i", "/media/clip.ts", "-filter_complex", "[0:v]scale=w=640:h=360[s0]",
                     "-map", "[s0]"},
                    cpuTail(out)),
             0},
        };
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            // The list of join threads is not cleared between cases, so the case is judged by the
            // difference.
            auto joins = sharedState::state().threadsJoins.size();
            Json output = videoOutput("hd");
            // Assigned and not merged: a merge would remove a null vmode, and the case that needs
            // the key present with a null value would test something else.
            output["decode"] = c.decode;
            auto config = vumdak::test::channel(c.in0, Json::array({output}));
            std::string scheme = platform::schemeOf(c.in0["uri"].get<std::string>());
            const platform::InputNode& node = scheme == "udp"    ? udpNode
                                              : scheme == "srt"  ? srtNode
                                              : scheme == "rtsp" ? rtspNode
                                                                 : fileNode;
            // The sizes are passed as height, then width. Both are plain numbers, so swapping them
            // would compile and show only in the graph.
            videoRun::ffmpegRun_CPU_VideoOnly(node, config, 0, out, c.mapFFmpeg, 500000, 360, 640, "flv", c.videoID,
                                              "1", "CPU", w.logger(), w.channels);
            ASSERT_EQ(ChannelWorld::childArgs().size(), 1u) << c.what;
            EXPECT_EQ(ChannelWorld::childArgs()[0], c.args) << c.what;
            EXPECT_EQ(sharedState::state().threadsJoins.size() - joins, c.joins) << c.what;
            expectLoggedAsStarted(w);
        }
        // Four cases have a small-letter udp address, and each logs one join with the group's
        // address without its port. The one in capitals adds none.
        EXPECT_EQ(w.count("Chamando thread Join Group: 239.1.1.1"), 4);

        // No bit rate asked: the quality is the rate control; a text GOP and
        // the sizes that keep the aspect or the input's size pass unchanged.
        sharedState::state().pipes.clear();
        // The GOP is given as the text "75" to show that it reaches the command line as it stands,
        // without having to be a number in the record.
        auto config = vumdak::test::channel({{"uri", "/media/clip.ts"}},
                                            Json::array({videoOutput("hd", {{"encode", {{"vgop", "75"}}}})}));
        videoRun::ffmpegRun_CPU_VideoOnly(fileNode, config, 0, out, "a:0", 0, -1, 0, "mpegts", "", "", "CPU",
                                          w.logger(), w.channels);
        // The "0" makes the expected tail end its rate options with "-crf 20", while "-b:v 0"
        // stays in the line.
        Args tail = cpuTail(out, "mpegts", "0");
        // Index 9 is the value after "-g" in the list cpuTail builds.
        tail[9] = "75";
        EXPECT_EQ(ChannelWorld::childArgs().at(0),
                  concat({"ffmpeg", "-re", "-dn", "-i", "/media/clip.ts", "-filter_complex", "[0:v]scale=w=0:h=-1[s0]",
                          "-map", "[s0]"},
                         tail));
    });
}

// The order under test is start, register, write the playlist, then look at dvr. A failed start
// therefore leaves no trace in the channel, while an error over dvr leaves a running child that is
// registered.
TEST(CpuVideoOnly, RegistrationOnlyForAStartedChild) {
    inSandbox([] {
        EncodeWorld w;
        const platform::InputNode fileNode = vumdak::test::probeNode("/media/clip.ts");
        const Json file = {{"uri", "/media/clip.ts"}};
        // The log is a parameter so that each run can be judged by its own lines; the channel
        // entry in w is shared by all the runs.
        auto run = [&](const Json& output, vumdak::test::CapturedLog& log) {
            auto config = vumdak::test::channel(file, Json::array({output}));
            videoRun::ffmpegRun_CPU_VideoOnly(fileNode, config, 0, rtmp + "hd", "a:0", 500000, 360, 640, "flv", "0x100",
                                              "1", "CPU", log.logger(), w.channels);
        };
        // Recorded for true and 1; not for false, null or the text true.
        const std::pair<Json, std::size_t> dvrCases[] = {{true, 1}, {1, 1}, {false, 0}, {nullptr, 0}, {"true", 0}};
        for (const auto& [dvr, recorders] : dvrCases) {
            // Recorders would add up over the cases; with the list emptied first, its size is 0 or
            // 1 for this run alone.
            w.channels.at("ch1")->dvrPids = Json::array();
            Json output = videoOutput("hd");
            // Set directly, because merging a null would remove the key, and a missing dvr is an
            // error while a null one just means no recording.
            output["dvr"] = dvr;
            vumdak::test::CapturedLog log;
            run(output, log);
            EXPECT_EQ(w.channels.at("ch1")->dvrPids.size(), recorders) << dvr;
            EXPECT_TRUE(
                log.contains("UID: ch1, PID: " + std::to_string(sharedState::state().pipes.snapshot().at(0)->pid())))
                << dvr;
            // The next case looks up the process id of the first pipe, which must then be its own
            // child.
            sharedState::state().pipes.clear();
        }

        // No ffmpeg to start: one message, nothing registered, no error.
        vumdak::test::TempDir empty;
        // The text is copied before the variable changes, as the pointer getenv returns need not
        // stay valid after setenv. The copy is what restores the path for the last part of the
        // test.
        const std::string path = std::getenv("PATH");
        ::setenv("PATH", empty.path().c_str(), 1);
        // Taken before the failing run and used twice: the count must be unchanged after it, and
        // exactly one higher after the run without a dvr key.
        auto pids = w.channels.at("ch1")->pidList.size();
        vumdak::test::CapturedLog failed;
        // dvr is true here, so the failed start itself is what has to keep the runner from going
        // on to the recording.
        run(videoOutput("hd", {{"dvr", true}}), failed);
        EXPECT_EQ(failed.lines().back(), "ERRO: FFmpeg Run Async");
        // Looking at the last line alone would miss a message logged twice, so the equal lines are
        // counted as well.
        long messages = 0;
        for (const auto& line : failed.lines()) messages += line == "ERRO: FFmpeg Run Async";
        EXPECT_EQ(messages, 1);
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), pids);
        ::setenv("PATH", path.c_str(), 1);

        // No dvr key: the error comes after the playlist, with the child
        // running and registered.
        sharedState::state().pipes.clear();
        vumdak::test::CapturedLog log;
        Json output = videoOutput("hd");
        output.erase("dvr");
        // Any standard exception is accepted, wider than the platform::Error asked for in the
        // flow's failures. What matters is the state left behind, checked below.
        EXPECT_THROW(run(output, log), std::exception);
        EXPECT_EQ(sharedState::state().pipes.size(), 1u);
        EXPECT_TRUE(log.contains("Criando master playlist for: ch1"));
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), pids + 1);
    });
}

// The proof is in the files written: each child must end with code 0, and its output is then
// probed for codec, size, profile and level.
TEST(CpuVideoOnly, RealFfmpegEncodesOneVideoStreamOfTheAskedSize) {
    inSandbox([] {
        EncodeWorld w(false);
        const std::string clip = w.dir / "clip.ts";
        vumdak::test::makeClip(clip, 1);
        // The udp and srt forms read the node they are handed: here a clip
        // with the program and pids of a live input, read at full speed.
        const platform::InputNode node{clip, {{"dn", {}}}};
        struct Case {
            const char* what;
            Json uri, decode, videoID, mapFFmpeg;
            // The size asked for, where 0 by 0 leaves the picture as it is and -1 for the height
            // keeps the aspect. The second pair below is the size the finished file must have.
            int w, h;
            const char* f;
            int width, height;
        };
        // The clip is 640 by 360, as the case without scaling shows. A width of 320 with height -1
        // gives 320 * 360 / 640 = 180, and 480 gives 270.
        const Case cases[] = {
            {"udp by stream id", "udp://239.1.1.1:5000", Json::object(), "0x100", 1, 320, 180, "flv", 320, 180},
            {"udp by program, deinterlaced",
             "udp://239.1.1.1:5000",
             {{"vmode", "bob"}},
             "",
             1,
             320,
             -1,
             "mpegts",
             320,
             180},
            {"udp without program, no scaling", "udp://239.1.1.1:5000", Json::object(), "", nullptr, 0, 0, "flv", 640,
             360},
            {"srt without stream id", "srt://127.0.0.1:9000", Json::object(), "", "a:0", 480, -1, "flv", 480, 270},
            {"a file, deinterlaced", clip, {{"vmode", "yadif"}}, "0x100", "a:0", 256, 144, "mpegts", 256, 144},
        };
        int n = 0;
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            // The merge changes only the preset word. The codec text stays, so Main and level 31
            // are still expected at the end.
            Json output = videoOutput("hd", {{"encode", {{"vmode", "superfast"}}}});
            output["decode"] = c.decode;
            auto config = vumdak::test::channel({{"uri", c.uri}}, Json::array({output}));
            // The counter gives each case a file of its own, such as out0.flv and then out1.flv,
            // so a probe can't read the result of an earlier case.
            const std::string target = w.dir / ("out" + std::to_string(n++) + "." + c.f);
            // The case lists width before height but the runner wants the height first, hence c.h
            // before c.w.
            videoRun::ffmpegRun_CPU_VideoOnly(node, config, 0, target, c.mapFFmpeg, 500000, c.h, c.w, c.f, c.videoID,
                                              "1", "CPU", w.logger(), w.channels);
            auto pipes = sharedState::state().pipes.snapshot();
            ASSERT_EQ(pipes.size(), 1u) << c.what;
            // The child must have ended before the probe, or the file could still be incomplete. A
            // wait that yields no exit code differs from 0 and fails as well.
            EXPECT_EQ(pipes[0]->waitFor(vumdak::test::kChildWait), std::optional<int>(0)) << c.what;
            Json streams = vumdak::test::probeStreams(target);
            // Only the filtered picture is mapped, so exactly one stream may come out. Stopping
            // here also protects the reads of the first stream below.
            ASSERT_EQ(streams.size(), 1u) << c.what << ": " << streams;
            EXPECT_EQ(streams[0].value("codec_name", ""), "h264") << c.what;
            EXPECT_EQ(streams[0].value("width", 0), c.width) << c.what;
            EXPECT_EQ(streams[0].value("height", 0), c.height) << c.what;
            EXPECT_EQ(streams[0].value("profile", ""), "Main") << c.what;
            // The probe reports the level as a whole number, so 31 is the "3.1" of the command
            // line.
            EXPECT_EQ(streams[0].value("level", 0), 31) << c.what;
        }
    });
}
