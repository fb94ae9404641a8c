// The GPU video-only runner, where no GPU is: its exact argument list and
// standard streams by the stand-in ffmpeg, the decoder chosen from the
// probed stream list, and each built command line run with the real ffmpeg,
// which must fail only at the GPU device or the GPU-only filter.
#include <gtest/gtest.h>

#include "encoderun_fixture.hpp"
#include "gpu_acceptance.hpp"
#include "pelk/vum/dak/videoRun/videoRun.hpp"
#include "platform/identifiers.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::Args;
using vumdak::test::ChannelWorld;
using vumdak::test::concat;
using vumdak::test::EncodeWorld;
using vumdak::test::inSandbox;

namespace {

// An output of a video-only channel on GPU 1.
Json gpuOutput(const Json& decode = Json::object()) {
    // The encode values reappear in gpuTail: 500000 after "-b:v", 50 after "-g", and the last two
    // hex digits of "avc1.4d401f", 0x1f = 31, after "-level". The 640 by 360 of the scale record
    // is what the expected scale_npp graphs hold.
    Json o = {{"name", "hd"},
              {"dvr", false},
              {"vbitrate", 1000000},
              {"vprogram", "1.256"},
              {"decode", {{"vdecoder", "nvenc"}}},
              {"scale", {{"vscaler", "npp"}, {"vaspect", "stretch"}, {"vwidth", 640}, {"vheight", 360}}},
              {"encode",
               {{"vencoder", "nvenc.1"},
                {"vbitrate", 500000},
                {"vcodec", "avc1.4d401f"},
                {"vquality", "cbr"},
                {"vmode", "fast"},
                {"vgop", 50}}}};
    // Keys are written one by one, so vdecoder stays when a case only gives vmode. A null value is
    // stored as null and does not remove the key; the case with a null vmode depends on that.
    for (auto& [k, v] : decode.items()) o["decode"][k] = v;
    return o;
}

// Each row is id, type and codec. The video row carries the id 0x100 in brackets, which is the
// default videoID of GpuRun, so a run with defaults finds h264 and needs no fallback.
const Json h264Streams =
    Json::array({Json::array({"0[0x100]", "Video", "h264"}), Json::array({"0[0x101]", "Audio", "aac"})});

// The NVENC options from "-vcodec" on, for the default output.
Args gpuTail(const std::string& target, const std::string& f) {
    // The comparison with the child's arguments is exact, so order counts as well as content.
    // "-keyint_min 30" and "-vsync -1" have no counterpart in the output record; they are expected
    // unchanged in each case of the table.
    return {"-vcodec", "h264_nvenc", "-profile:v", "1",    "-level", "31",  "-preset", "3",  "-g", "50",  "-keyint_min",
            "30",      "-vsync",     "-1",         "-b:v", "500000", "-rc", "2",       "-f", f,    target};
}

// The cases fill this aggregate by position, so the order of the fields is part of the table: a
// new field belongs at the end, or values silently move to a neighbour of a compatible type.
// Fields a case leaves out keep the defaults below.
struct GpuRun {
    Json uri;
    Json decode;
    // For udp an id gives the graph input "[i:0x100]"; the empty text makes the runner select by
    // program instead.
    Json videoID = "0x100";
    // For udp this is the program number: with an empty videoID, 1 becomes "[p:1]". The srt cases
    // pass "a:0", and no part of it shows up in their expected lines.
    Json mapFFmpeg = 1;
    std::string target = "udp://224.2.2.10:9000";
    std::string f = "mpegts";
};

// Runs the GPU runner for one output on GPU "1"; the started child's argv.
Args runGpu(EncodeWorld& w, const GpuRun& r, platform::Logger& logger) {
    // The list of started children is shared state that outlives a run. Emptying it first makes
    // args[0] below the child of this run, and lets callers read a size of 1 as "started" and 0 as
    // "nothing started".
    sharedState::state().pipes.clear();
    // The runner takes the height before the width: 360, 640 in the call must come out as
    // "w=640:h=360" in the graph.
    auto config = vumdak::test::channel({{"uri", r.uri}}, Json::array({gpuOutput(r.decode)}));
    // The probe's node is not used: an empty text shows it.
    videoRun::ffmpegRun_GPU_VideoOnly(std::string(), config, r.target, r.mapFFmpeg, 500000, 0, 360, 640, r.f, r.videoID,
                                      "1", "1", "GPU", logger, w.channels);
    auto args = ChannelWorld::childArgs();
    // When no child was started the result is an empty list, so a caller's comparison fails with a
    // message where an index would read past the end.
    return args.empty() ? Args{} : args[0];
}

// The udp cases give the bare address; the runner has to add localaddr itself, after "?" when
// there is no query yet and after "&" when there is one.
const std::string udpUrl = "udp://239.1.1.1:5000?localaddr=127.0.0.1";
const Args hw = {"-hwaccel", "cuvid", "-hwaccel_device", "1", "-vcodec", "h264_cuvid"};
// The device stands before "-hwaccel" here, the reverse of hw. The rtsp case with a decoder mode
// has "-hwaccel" first again and is therefore spelled out in the table instead of built from this
// list.
const Args hwRtsp = {"-rtsp_transport", "tcp", "-hwaccel_device", "1", "-hwaccel", "cuvid", "-vcodec", "h264_cuvid"};

// The label is printed with each failed expectation and also names the run when the real ffmpeg is
// started.
struct Case {
    const char* what;
    GpuRun run;
    Args args;
};

// One command line per input scheme and deinterlace mode.
std::vector<Case> gpuCases(const std::string& clip) {
    const std::string out = "udp://224.2.2.10:9000";
    // The graph's input label is put in front by each case, since it depends on the scheme:
    // "[i:...]" or "[p:...]" for udp, "[0:v:0]" for srt, "[0:v]" for rtsp and files.
    const std::string scaled = "scale_npp=w=640:h=360";
    // Deinterlacing adds a filter in front of the scaler, so the scaled picture leaves as [s1] and
    // not [s0]. The "-map" of such a case must name [s1], or FFmpeg would be asked for a label
    // that the next filter has already consumed.
    const std::string yadifScaled = "yadif_cuda=mode=1[s0];[s0]scale_npp=w=640:h=360[s1]";
    auto ffmpeg = [](const Args& in) { return concat({"ffmpeg"}, in); };
    // Modes the decoder can do become "-deint": weave 0, bob 1, adaptive 2. yadif goes to the
    // filter instead. Files differ: bob gives both "-deint 1" and yadif_cuda, and an empty mode
    // gives the filter alone, while a null mode gives neither.
    return {
        {"udp",
         {"udp://239.1.1.1:5000", Json::object()},
         concat(ffmpeg(concat(hw,
                              {"-re", "-i", udpUrl, "-filter_complex", "[i:0x100]" + scaled + "[s0]", "-map", "[s0]"})),
                gpuTail(out, "mpegts"))},
        {"udp, weave in the decoder",
         {"udp://239.1.1.1:5000", {{"vmode", "weave"}}},
         concat(ffmpeg(concat(hw, {"-deint", "0", "-re", "-i", udpUrl, "-filter_complex", "[i:0x100]" + scaled + "[s0]",
                                   "-map", "[s0]"})),
                gpuTail(out, "mpegts"))},
        {"udp by program, yadif_cuda",
         {"udp://239.1.1.1:5000", {{"vmode", "yadif"}}, ""},
         concat(ffmpeg(concat(hw, {"-re", "-i", udpUrl, "-filter_complex", "[p:1]" + yadifScaled, "-map", "[s1]"})),
                gpuTail(out, "mpegts"))},
        {"srt, bob in the decoder",
         {"srt://127.0.0.1:9001", {{"vmode", "bob"}}, "", "a:0"},
         concat(ffmpeg(concat(hw, {"-deint", "1", "-re", "-i", "srt://127.0.0.1:9001?mode=listener", "-filter_complex",
                                   "[0:v:0]" + scaled + "[s0]", "-map", "[s0]"})),
                gpuTail(out, "mpegts"))},
        {"rtsp",
         {"rtsp://127.0.0.1:8554/live", Json::object()},
         concat(ffmpeg(concat(hwRtsp, {"-re", "-i", "rtsp://127.0.0.1:8554/live", "-filter_complex",
                                       "[0:v]" + scaled + "[s0]", "-map", "[s0]", "-rtsp_transport", "tcp"})),
                gpuTail(out, "mpegts"))},
        {"rtsp, adaptive in the decoder",
         {"rtsp://127.0.0.1:8554/live", {{"vmode", "adaptive"}}},
         concat(ffmpeg({"-rtsp_transport", "tcp", "-hwaccel", "cuvid", "-hwaccel_device", "1", "-vcodec", "h264_cuvid",
                        "-deint", "2", "-re", "-i", "rtsp://127.0.0.1:8554/live", "-filter_complex",
                        "[0:v]" + scaled + "[s0]", "-map", "[s0]", "-rtsp_transport", "tcp"}),
                gpuTail(out, "mpegts"))},
        {"rtsp, yadif_cuda",
         {"rtsp://127.0.0.1:8554/live", {{"vmode", "yadif"}}},
         concat(ffmpeg(concat(hwRtsp, {"-re", "-i", "rtsp://127.0.0.1:8554/live", "-filter_complex",
                                       "[0:v]" + yadifScaled, "-map", "[s1]", "-rtsp_transport", "tcp"})),
                gpuTail(out, "mpegts"))},
        {"a file, bob in the decoder and yadif_cuda",
         {clip, {{"vmode", "bob"}}},
         concat(ffmpeg(concat(
                    hw, {"-deint", "1", "-re", "-i", clip, "-filter_complex", "[0:v]" + yadifScaled, "-map", "[s1]"})),
                gpuTail(out, "mpegts"))},
        {"a file, an empty mode is yadif_cuda",
         {clip, {{"vmode", ""}}, "0x100", "a:0", clip + ".flv", "flv"},
         concat(ffmpeg(concat(hw, {"-re", "-i", clip, "-filter_complex", "[0:v]" + yadifScaled, "-map", "[s1]"})),
                gpuTail(clip + ".flv", "flv"))},
        {"udp with a query of its own: one more option after \"&\"",
         {"udp://239.1.1.1:5000?pkt_size=1316", Json::object()},
         concat(ffmpeg(concat(hw, {"-re", "-i", "udp://239.1.1.1:5000?pkt_size=1316&localaddr=127.0.0.1",
                                   "-filter_complex", "[i:0x100]" + scaled + "[s0]", "-map", "[s0]"})),
                gpuTail(out, "mpegts"))},
        {"srt with a query of its own: a listener all the same",
         {"srt://127.0.0.1:9001?latency=200000", Json::object(), "", "a:0"},
         concat(ffmpeg(concat(hw, {"-re", "-i", "srt://127.0.0.1:9001?latency=200000&mode=listener", "-filter_complex",
                                   "[0:v:0]" + scaled + "[s0]", "-map", "[s0]"})),
                gpuTail(out, "mpegts"))},
        {"UDP in capitals is no udp",
         {"UDP://239.1.1.1:5000", {{"vmode", nullptr}}},
         concat(ffmpeg(concat(hw, {"-re", "-i", "UDP://239.1.1.1:5000", "-filter_complex", "[0:v]" + scaled + "[s0]",
                                   "-map", "[s0]"})),
                gpuTail(out, "mpegts"))},
    };
}

}  // namespace

TEST(GpuVideoOnly, ArgumentListAndStandardStreamsByTable) {
    inSandbox([] {
        EncodeWorld w;
        w.channels.at("ch1")->listStreams = h264Streams;
        for (const auto& c : gpuCases("/media/clip.ts")) {
            // Join threads pile up over the cases, because runGpu clears only the pipes. Only the
            // growth since this point belongs to the case.
            auto joins = sharedState::state().threadsJoins.size();
            Args args = runGpu(w, c.run, w.logger());
            EXPECT_EQ(args, c.args) << c.what;
            // This must stop the test when it fails: the next step takes the first pipe, and the
            // argument check after it skips the first element of args.
            ASSERT_EQ(sharedState::state().pipes.size(), 1u) << c.what;
            // Standard input and output are pipes, and the child holds
            // nothing but its three standard streams.
            Json record = w.fakeRecord(sharedState::state().pipes.snapshot()[0]->pid());
            EXPECT_EQ(record["argv"], Json(Args(args.begin() + 1, args.end()))) << c.what;
            std::vector<std::string> fds;
            for (auto& [fd, target] : record["fds"].items()) fds.push_back(fd);
            EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << c.what << ": " << record["fds"];
            // rfind with position 0 is a prefix test: it gives 0 only when the text begins with
            // "pipe:". A missing descriptor reads as an empty text and fails the test too.
            EXPECT_EQ(record["fds"].value("0", "").rfind("pipe:", 0), 0u) << c.what;
            EXPECT_EQ(record["fds"].value("1", "").rfind("pipe:", 0), 0u) << c.what;
            bool udp = platform::schemeOf(c.run.uri.get<std::string>()) == "udp";
            EXPECT_EQ(sharedState::state().threadsJoins.size() - joins, udp ? 1u : 0u) << c.what;
            // The log is searched for the redacted form of the command line, so arguments that
            // redaction changes must not be expected there as they were passed.
            EXPECT_TRUE(w.log.contains(platform::redactArgs(args))) << c.what;
        }
        // Without a stream id no bracketed id matches: the fallback decoder
        // (the same as the clip's), with its message.
        long withoutId = 0;
        // The table's paths do not matter for counting, so an empty clip will do. Three cases have
        // an empty id: udp by program and the two srt ones. The message is thus expected exactly
        // three times, whatever the scheme.
        for (const auto& c : gpuCases("")) withoutId += c.run.videoID == Json("");
        EXPECT_EQ(w.count("ERRO: Set Video Decoder"), withoutId);
        // Clearing the pipes does not touch the channel's pidList, so it must end with one entry
        // per case, twelve in all.
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), gpuCases("").size());
    });
}

// Three results are possible: a decoder from the list, the h264_cuvid fallback with a message, or
// an error before any child starts. A codec that is found but has no decoder is an error, not a
// reason for the fallback.
TEST(GpuVideoOnly, DecoderFromTheProbedStreams) {
    inSandbox([] {
        EncodeWorld w;
        auto row = [](const char* id, const char* type, const char* codec) { return Json::array({id, type, codec}); };
        struct Case {
            const char* what;
            Json listStreams;  // null: the channel has no entry
            Json videoID;
            std::string decoder;  // "" when the runner must end with an error
            bool message;         // "ERRO: Set Video Decoder"
        };
        // The id is looked for inside the brackets, so "1[0x101](por)" matches 0x101, and a later
        // match replaces an earlier one. Rows without brackets count as matches when they are
        // video. An audio row with the right id does not count, and "H264" is not taken for
        // "h264".
        const Case cases[] = {
            {"by its id", Json::array({row("0[0x100]", "Video", "mpeg2video"), row("0[0x101]", "Audio", "aac")}),
             "0x100", "mpeg2_cuvid", false},
            {"the prober's name of H.265", Json::array({row("0[0x100]", "Video", "hevc")}), "0x100", "hevc_cuvid",
             false},
            {"the settings' name of H.265", Json::array({row("0[0x100]", "Video", "h265")}), "0x100", "hevc_cuvid",
             false},
            {"an id with a language", Json::array({row("1[0x101](por)", "Video", "vc1")}), "0x101", "vc1_cuvid", false},
            {"ids without brackets: the last video", Json::array({row("0", "Video", "vp8"), row("1", "Video", "vp9")}),
             "0x100", "vp9_cuvid", false},
            {"the same id twice: the later one",
             Json::array({row("0[0x100]", "Video", "vc1"), row("1[0x100]", "Video", "mpeg1video")}), "0x100",
             "mpeg1_cuvid", false},
            {"no stream id: nothing matches", h264Streams, "", "h264_cuvid", true},
            {"another id", Json::array({row("0[0x200]", "Video", "mpeg2video")}), "0x100", "h264_cuvid", true},
            {"only audio", Json::array({row("0[0x100]", "Audio", "mp2")}), "0x100", "h264_cuvid", true},
            {"no entry for the channel", nullptr, "0x100", "h264_cuvid", true},
            {"a codec without a decoder", Json::array({row("0[0x100]", "Video", "H264")}), "0x100", "", false},
            {"a stream list entry that is no triple", Json::array({row("0[0x100]", "Video", "h264"), "1[0x101]"}),
             "0x100", "", false},
        };
        for (const auto& c : cases) {
            // Each case starts without an entry, so neither the stream list nor the registration
            // of the case before can decide the result. With a null list the entry must not be
            // touched again, because at would bring it back.
            w.channels.erase("ch1");
            if (!c.listStreams.is_null()) w.channels.at("ch1")->listStreams = c.listStreams;
            // A log of its own keeps a fallback message of an earlier case from satisfying the
            // check of this one.
            vumdak::test::CapturedLog log;
            GpuRun r{"udp://239.1.1.1:5000", Json::object(), c.videoID};
            if (c.decoder.empty()) {
                EXPECT_THROW(runGpu(w, r, log.logger()), platform::Error) << c.what;
                // runGpu emptied the list before the runner threw, so 0 shows that the error came
                // before a child was started.
                EXPECT_EQ(sharedState::state().pipes.size(), 0u) << c.what;
                continue;
            }
            Args args = runGpu(w, r, log.logger());
            // "-vcodec" occurs twice: before "-i" it names the decoder, in the tail the encoder.
            // The search from the front finds the decoder.
            auto vcodec = std::find(args.begin(), args.end(), "-vcodec");
            ASSERT_NE(vcodec, args.end()) << c.what;
            EXPECT_EQ(*(vcodec + 1), c.decoder) << c.what;
            EXPECT_EQ(log.contains("ERRO: Set Video Decoder"), c.message) << c.what;
            // The registration made the entry of a channel that had none.
            EXPECT_TRUE(w.channels.contains("ch1")) << c.what;
        }
    });
}

TEST(GpuVideoOnly, RealFfmpegFailsOnlyAtTheGpu) {
    inSandbox([] {
        EncodeWorld w(false);
        w.channels.at("ch1")->listStreams = h264Streams;
        const std::string clip = w.dir / "clip.ts";
        vumdak::test::makeClip(clip, 3);
        // The runner starts the stand-in; the lines it built then run with
        // the real ffmpeg.
        vumdak::test::prependPath(VUMDAK_FAKE_DIR);
        // The sender has to run before the udp lines do, as they read from this group. ttl=0 keeps
        // the packets on this machine.
        auto udpSender = vumdak::test::startQuietly(
            vumdak::test::senderArgs(clip, "udp://239.1.1.1:5000?localaddr=127.0.0.1&ttl=0&pkt_size=1316", 90));
        vumdak::test::RealRuns runs(w.dir.path(), clip);
        for (const auto& c : gpuCases(clip)) {
            const std::string scheme = platform::schemeOf(c.run.uri.get<std::string>());
            if (scheme == "UDP") continue;  // the file's form, on a name that is no file
            const Args args = runGpu(w, c.run, w.logger());
            // A line that differs from the table ends the test here, so the real ffmpeg is run
            // only on lines the table describes.
            ASSERT_EQ(args, c.args) << c.what;
            if (scheme == "rtsp")
                // No RTSP server here: the options are taken, the input
                // cannot be opened.
                runs.start(c.what, args, {"Connection refused"});
            else
                runs.startForms(c.what, args);
        }
        // The results are checked before the sender is killed; the udp lines need its packets to
        // get as far as the GPU.
        runs.check();
        udpSender->kill();
    });
}
