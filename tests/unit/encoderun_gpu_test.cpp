// The GPU decoder choice and the GPU runner of one output with audio and
// video, where no GPU is: the decoder and its deint value from the probed
// stream list, the runner's exact argument lists and standard streams by the
// stand-in ffmpeg (input options per scheme, deinterlacing in the decoder or
// by yadif_cuda, stream labels, audio rules), what it refuses before any
// child starts, its registration, and each built line run with the real
// ffmpeg, which must fail only at the GPU.
#include <gtest/gtest.h>

#include "encoderun_fixture.hpp"
#include "gpu_acceptance.hpp"
#include "pelk/vum/dak/encodeRun/encodeRun.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using namespace vumdak::test;

namespace {

// Target of output hd and, in the registration test, the address its recorder reads. The runner
// gets it as an argument, so the case on channel hevcch still publishes here.
const std::string out = "rtmp://127.0.0.1:1915/ch1/hd";

// a is a copy, so the caller's patch stays as it was. As merge_patch drops a key whose new value
// is null, b could also remove something from a; the patches joined here touch different sections,
// decode and encode.
Json merged(Json a, const Json& b) {
    a.merge_patch(b);
    return a;
}

Json row(const char* id, const char* type, const char* codec) { return Json::array({id, type, codec}); }

const Json h264Streams = Json::array({row("0[0x100]", "Video", "h264"), row("0[0x101]", "Audio", "aac")});

struct RunArgs {
    // Used in two ways: for a udp input without stream ids as a program number, "1" giving [p:1],
    // and for a file or rtsp input as a stream specifier, "a:0" giving -map a:0.
    Json mapFFmpeg = "1";
    // An empty id names no stream: the graph then selects by program or by kind, and the decoder
    // lookup finds no match and falls back to h264_cuvid.
    Json vID = "0x100";
    Json aID = "0x101";
    Json w = 1280;
    Json h = 720;
    Json f = "flv";
    Json target = out;
    // Text and number are both accepted: "1" here and the number 0 in udpOut end as the arguments
    // 1 and 0.
    Json cuda_device = "1";
};

// The height goes before the width in this call, the reverse of the graph, which reads
// w=1280:h=720. The engine is passed as an argument, so these tests need not set it in the shared
// state.
void runGpu(EncodeWorld& w, const platform::Record& config, const RunArgs& a = {}) {
    encodeRun::ffmpegRun_GPU(std::string(), config, a.target, a.mapFFmpeg, 900000, 96000, 0, a.h, a.w, a.f, a.vID,
                             a.aID, "1", a.cuda_device, "GPU", w.logger(), w.channels);
}

// "-re" is left out because "-deint" and its value may stand between the two, as in the weave
// case.
const Args hw = {"-hwaccel", "cuvid", "-hwaccel_device", "1", "-vcodec", "h264_cuvid"};

// Ends with the first -map. The forms that map the audio by itself append "-map a:0" before the
// tail.
Args head(const Args& inputOptions, const std::string& url, const std::string& graph, const std::string& map) {
    return concat(concat({"ffmpeg"}, inputOptions), {"-i", url, "-filter_complex", graph, "-map", map});
}

struct Case {
    const char* what;
    Json in0;
    Json extra;  // merged into the GPU output
    RunArgs args;
    Args expected;
    // Selects the stream list along with the channel: ch1 has an H.264 video entry, hevcch an
    // H.265 one.
    std::string uid = "ch1";
};

// One command line per input scheme, deinterlace mode, stream ids and audio
// setting; clip is the media file of the file cases.
std::vector<Case> gpuCases(const std::string& clip) {
    const std::string udpUrl = "udp://239.1.1.1:5000?localaddr=127.0.0.1&overrun_nonfatal=1&fifo_size=1000";
    // The output label is missing because the case adds [s0] where a -map refers to it; the case
    // with copied audio leaves it off.
    const std::string scaled = "scale_npp=w=1280:h=720";
    // Two filters joined by a label: s0 carries the deinterlaced picture into the scaler and s1
    // leaves it, so these cases map [s1] where plain scaling maps [s0].
    const std::string yadifScaled = "yadif_cuda=mode=1[s0];[s0]scale_npp=w=1280:h=720[s1]";
    auto mode = [](Json vmode) { return Json{{"decode", {{"vmode", vmode}}}}; };
    auto encode = [](Json e) { return Json{{"encode", e}}; };
    RunArgs noIds;
    noIds.vID = "";
    noIds.aID = "";
    RunArgs srtNoIds = noIds;
    srtNoIds.mapFFmpeg = "a:0";
    // The default stream ids stay set, yet the rtsp and file cases expect [0:v] and a:0: there the
    // ids serve the decoder lookup alone.
    RunArgs chain;
    chain.mapFFmpeg = "a:0";
    RunArgs udpOut = chain;
    udpOut.cuda_device = 0;
    udpOut.w = -1;
    udpOut.h = 360;
    udpOut.f = "mpegts";
    udpOut.target = "udp://224.2.2.10:9000";
    RunArgs hevcInput;
    // In the list of hevcch 0x101 is the video, while in h264Streams it is the audio, so both ids
    // have to be replaced together.
    hevcInput.vID = "0x101";
    hevcInput.aID = "0x102";
    // weave, bob and adaptive become -deint 0, 1 and 2 before the input, whereas yadif becomes a
    // filter with a label of its own. The runner's query starts with "?" or continues a given one
    // with "&". Copied audio cannot pass through a filter graph, so that case maps 0:i:0x101
    // directly; its unlabelled video, like the acopy output elsewhere, joins the output file by
    // ffmpeg's rule for unlabelled graph outputs. The codec string hev1.1.6.L150.B0 gives level
    // 150.
    return {
        {"udp by stream ids",
         {{"uri", "udp://239.1.1.1:5000"}},
         Json::object(),
         {},
         concat(head(concat(hw, {"-re"}), udpUrl, "[i:0x101]acopy;[i:0x100]" + scaled + "[s0]", "[s0]"),
                nvencTail(out))},
        {"udp on its interface, weave in the decoder, HEVC, vbr audio",
         {{"uri", "udp://239.1.1.1:5000"}, {"miface", "127.0.0.3"}},
         merged(mode("weave"), encode({{"vcodec", "hev1.1.6.L150.B0"}, {"vquality", "vbr_hq"}, {"aquality", "vbr"}})),
         {},
         concat(head(concat(hw, {"-deint", "0", "-re"}),
                     "udp://239.1.1.1:5000?localaddr=127.0.0.3&overrun_nonfatal=1&fifo_size=1000",
                     "[i:0x101]acopy;[i:0x100]" + scaled + "[s0]", "[s0]"),
                withOptions(nvencTail(out),
                            {{"-vcodec", "hevc_nvenc"}, {"-profile:v", "0"}, {"-level", "150"}, {"-rc", "32"}}))},
        {"udp by program, yadif_cuda",
         {{"uri", "udp://239.1.1.1:5000"}},
         mode("yadif"),
         noIds,
         concat(head(concat(hw, {"-re"}), udpUrl, "[p:1]acopy;[p:1]" + yadifScaled, "[s1]"), nvencTail(out))},
        {"a udp URL with a query of its own",
         {{"uri", "udp://239.1.1.1:5000?pkt_size=1316"}},
         Json::object(),
         {},
         concat(head(concat(hw, {"-re"}),
                     "udp://239.1.1.1:5000?pkt_size=1316&localaddr=127.0.0.1&overrun_nonfatal=1&fifo_size=1000",
                     "[i:0x101]acopy;[i:0x100]" + scaled + "[s0]", "[s0]"),
                nvencTail(out))},
        {"srt without ids: the first stream of each kind, bob in the decoder",
         {{"uri", "srt://0.0.0.0:9000"}},
         mode("bob"),
         srtNoIds,
         concat(head(concat(hw, {"-deint", "1", "-re"}), "srt://0.0.0.0:9000?mode=listener",
                     "[0:a:0]acopy;[0:v:0]" + scaled + "[s0]", "[s0]"),
                nvencTail(out))},
        {"srt, copied audio leaves the graph",
         {{"uri", "srt://0.0.0.0:9000"}},
         encode({{"acodec", "passthru"}}),
         {},
         concat(head(concat(hw, {"-re"}), "srt://0.0.0.0:9000?mode=listener", "[i:0x100]" + scaled, "0:i:0x101"),
                withOptions(nvencTail(out), {{"-acodec", "copy"}, {"-profile:a", ""}}))},
        {"rtsp: over TCP, adaptive in the decoder, its own GOP",
         {{"uri", "rtsp://127.0.0.1:8554/live"}},
         mode("adaptive"),
         chain,
         concat(concat(concat({"ffmpeg", "-rtsp_transport", "tcp"}, hw),
                       {"-deint", "2", "-re", "-i", "rtsp://127.0.0.1:8554/live?overrun_nonfatal=1&fifo_size=1000",
                        "-filter_complex", "[0:v]" + scaled + "[s0]", "-map", "[s0]", "-map", "a:0"}),
                nvencTail(out))},
        {"a file, yadif_cuda, mp3",
         {{"uri", clip}},
         merged(mode("yadif"), encode({{"acodec", "mp4a.40.34"}})),
         chain,
         concat(head(concat(hw, {"-re"}), clip, "[0:v]" + yadifScaled, "[s1]"),
                concat({"-map", "a:0"}, withOptions(nvencTail(out), {{"-acodec", "libmp3lame"}, {"-profile:a", ""}})))},
        {"a file, a mode outside the four deinterlaces nothing, aac_ltp",
         {{"uri", clip}},
         merged(mode("Weave"), encode({{"acodec", "mp4a.40.4"}})),
         chain,
         concat(head(concat(hw, {"-re"}), clip, "[0:v]" + scaled + "[s0]", "[s0]"),
                concat({"-map", "a:0"}, withOptions(nvencTail(out), {{"-profile:a", "aac_ltp"}}, {"-strict", "-2"})))},
        {"UDP in capitals is no udp; GPU 0, fit-height, MPEG-TS",
         {{"uri", "UDP://239.1.1.1:5000"}},
         mode(nullptr),
         udpOut,
         concat(head({"-hwaccel", "cuvid", "-hwaccel_device", "0", "-vcodec", "h264_cuvid", "-re"},
                     "UDP://239.1.1.1:5000?overrun_nonfatal=1&fifo_size=1000", "[0:v]scale_npp=w=-1:h=360[s0]", "[s0]"),
                concat({"-map", "a:0"}, nvencTail("udp://224.2.2.10:9000", "mpegts")))},
        {"an H.265 input whose stream id has a language",
         {{"uri", "udp://239.1.1.1:5000"}},
         Json::object(),
         hevcInput,
         concat(head({"-hwaccel", "cuvid", "-hwaccel_device", "1", "-vcodec", "hevc_cuvid", "-re"}, udpUrl,
                     "[i:0x102]acopy;[i:0x101]" + scaled + "[s0]", "[s0]"),
                nvencTail(out)),
         "hevcch"},
    };
}

}  // namespace

// Two steps share one log: findVideoCodec() picks the codec word from the stream list and
// setVideoDecoder() turns it into a cuvid name. Without a codec the second falls back to
// h264_cuvid and logs an error; with a codec that has no GPU decoder it returns nothing.
TEST(GpuDecoder, CodecDecoderAndDeintValue) {
    EncodeWorld w(false);
    struct Case {
        const char* what;
        Json listStreams;  // null: the channel is not registered
        Json videoID;
        std::optional<std::string> codec, decoder;
        std::vector<std::string> lines;  // logged by the two operations
    };
    // A later match replaces an earlier one: vc1 and then mpeg1video under the same id yield
    // mpeg1video, with both words logged. An entry without brackets matches whatever the id and is
    // not logged, hence the empty list of lines for vp9.
    const Case cases[] = {
        {"by its id",
         Json::array({row("0[0x100]", "Video", "mpeg2video"), row("0[0x101]", "Audio", "aac")}),
         "0x100",
         "mpeg2video",
         "mpeg2_cuvid",
         {"mpeg2video"}},
        {"the prober's name of H.265, an id with a language",
         Json::array({row("1[0x101](por)", "Video", "hevc")}),
         "0x101",
         "hevc",
         "hevc_cuvid",
         {"hevc"}},
        {"the settings' name of H.265",
         Json::array({row("0[0x100]", "Video", "h265")}),
         "0x100",
         "h265",
         "hevc_cuvid",
         {"h265"}},
        {"ids without brackets match whatever the id: the last one",
         Json::array({row("0", "Video", "vp8"), row("1", "Audio", "mp2"), row("2", "Video", "vp9")}),
         "0x100",
         "vp9",
         "vp9_cuvid",
         {}},
        {"two matches by id: the later one, both logged",
         Json::array({row("0[0x100]", "Video", "vc1"), row("1[0x100]", "Video", "mpeg1video")}),
         "0x100",
         "mpeg1video",
         "mpeg1_cuvid",
         {"vc1", "mpeg1video"}},
        {"no stream id: nothing matches", h264Streams, "", std::nullopt, "h264_cuvid", {"ERRO: Set Video Decoder"}},
        {"only audio",
         Json::array({row("0[0x100]", "Audio", "mp2")}),
         "0x100",
         std::nullopt,
         "h264_cuvid",
         {"ERRO: Set Video Decoder"}},
        {"not registered", nullptr, "0x100", std::nullopt, "h264_cuvid", {"ERRO: Set Video Decoder"}},
        {"a codec word in capitals has no decoder",
         Json::array({row("0[0x100]", "Video", "H264")}),
         "0x100",
         "H264",
         std::nullopt,
         {"H264"}},
        // The type is read first: an entry of any other type is passed over
        // whatever it holds or lacks, and so is a video entry of another id
        // whatever its codec.
        {"entries of other types and of another id are passed over unread",
         Json::array({Json::array({"0[0x100]", "Audio"}), Json::array({5, "Audio", "aac"}),
                      Json::array({nullptr, "Data", nullptr}), Json::array({"0[0x100]", "video", "vp8"}),
                      Json::array({Json::array(), 7}), Json::array({"1[0x200]", "Video"}),
                      Json::array({"2[0x201]", "Video", nullptr}), row("3[0x100]", "Video", "vc1")}),
         "0x100",
         "vc1",
         "vc1_cuvid",
         {"vc1"}},
        {"a video id that is no text never matches",
         Json::array({row("0[0x100]", "Video", "vc1")}),
         256,
         std::nullopt,
         "h264_cuvid",
         {"ERRO: Set Video Decoder"}},
    };
    for (const auto& c : cases) {
        // Erased first so that the case with a null list runs on an unregistered channel; for the
        // others at() enters a fresh one.
        w.channels.erase("ch1");
        if (!c.listStreams.is_null()) w.channels.at("ch1")->listStreams = c.listStreams;
        CapturedLog log;
        auto codec = encodeRun::findVideoCodec("ch1", c.videoID, log.logger(), w.channels);
        EXPECT_EQ(codec, c.codec) << c.what;
        EXPECT_EQ(encodeRun::setVideoDecoder(codec, log.logger()), c.decoder) << c.what;
        EXPECT_EQ(log.lines(), c.lines) << c.what;
        // Asking for the codec must not register the channel as a side effect.
        EXPECT_EQ(w.channels.contains("ch1"), !c.listStreams.is_null()) << c.what;
    }
    // A stream list that cannot be read ends the runner: no decoder is
    // guessed for an input whose codec is unknown for that reason.
    const std::pair<const char*, Json> unreadable[] = {
        {"no list", "0[0x100] Video h264"},
        {"an entry that is no list", Json::array({row("0[0x100]", "Video", "h264"), "1[0x101] Audio aac"})},
        {"an entry without a type", Json::array({row("0[0x101]", "Audio", "aac"), Json::array({"0[0x100]"})})},
        {"a video entry whose id is no text",
         Json::array({row("0[0x100]", "Video", "h264"), Json::array({5, "Video", "vp8"})})},
        {"nor is a null one, before anything matches",
         Json::array({Json::array({nullptr, "Video", "vp8"}), row("0[0x100]", "Video", "h264")})},
        {"a selected entry whose codec is no text", Json::array({Json::array({"0[0x100]", "Video", nullptr})})},
        {"a selected entry without a codec", Json::array({Json::array({"0", "Video"})})},
    };
    for (const auto& [what, listStreams] : unreadable) {
        w.channels.at("ch1")->listStreams = listStreams;
        CapturedLog log;
        // In two of these lists the valid entry for 0x100 comes before the broken one, and the
        // error is still due: the list is read on to its end and not left at the first match.
        EXPECT_THROW(encodeRun::findVideoCodec("ch1", "0x100", log.logger(), w.channels), platform::Error) << what;
    }

    // yadif has no decoder value because a filter does that work. The names are compared with
    // their case, and null or a number gives no value instead of an error.
    const std::pair<Json, std::optional<int>> modes[] = {{"weave", 0},
                                                         {"bob", 1},
                                                         {"adaptive", 2},
                                                         {"yadif", std::nullopt},
                                                         {"Weave", std::nullopt},
                                                         {"", std::nullopt},
                                                         {nullptr, std::nullopt},
                                                         {1, std::nullopt}};
    for (const auto& [mode, value] : modes) EXPECT_EQ(encodeRun::deintValue(mode), value) << mode;
}

TEST(GpuRunner, ArgumentListAndStandardStreamsByTable) {
    inSandbox([] {
        EncodeWorld w;
        w.channels.at("ch1")->listStreams = h264Streams;
        w.channels.at("hevcch")->listStreams = Json::array({row("1[0x101](por)", "Video", "hevc")});
        for (const auto& c : gpuCases("/media/clip.ts")) {
            sharedState::state().pipes.clear();
            const auto joins = sharedState::state().threadsJoins.size();
            runGpu(w, channel(c.in0, Json::array({gpuFullOutput("hd", c.extra)}), "rtmp", c.uid), c.args);
            const auto args = ChannelWorld::childArgs();
            ASSERT_EQ(args.size(), 1u) << c.what;
            EXPECT_EQ(args[0], c.expected) << c.what << "\n" << joined(args[0]);
            EXPECT_TRUE(w.log.contains(joined(args[0]))) << c.what << ": not logged as started";
            // Standard input and output piped, standard error the service's,
            // and nothing else.
            Json record = w.fakeRecord(sharedState::state().pipes.snapshot()[0]->pid());
            EXPECT_EQ(record["argv"], Json(Args(args[0].begin() + 1, args[0].end()))) << c.what;
            ASSERT_EQ(record["fds"].size(), 3u) << c.what << ": " << record["fds"];
            // The target of a pipe descriptor has a number of its own behind "pipe:", so just the
            // prefix can be compared.
            EXPECT_EQ(record["fds"]["0"].get<std::string>().rfind("pipe:", 0), 0u) << c.what;
            EXPECT_EQ(record["fds"]["1"].get<std::string>().rfind("pipe:", 0), 0u) << c.what;
            EXPECT_EQ(record["fds"]["2"], descriptorTarget(2)) << c.what;
            // schemeOf() keeps the case of the scheme, so the input with UDP in capitals counts as
            // no udp and must start no join thread.
            const bool udp = platform::schemeOf(c.in0["uri"].get<std::string>()) == "udp";
            EXPECT_EQ(sharedState::state().threadsJoins.size() - joins, udp ? 1u : 0u) << c.what;
        }
        // The group of each udp input, its own query cut off at the port.
        EXPECT_EQ(w.count("Chamando thread Join Group: 239.1.1.1"), 5);
        // The codec of the probed stream that matched by its id.
        EXPECT_EQ(w.count("h264"), 8);
        // Of the eleven runs eight log h264, this one belongs to channel hevcch, and two have no
        // video id to match.
        EXPECT_EQ(w.count("hevc"), 1);
        EXPECT_EQ(w.count("ERRO: Set Video Decoder"), 2);  // the two runs without a video id
    });
}

TEST(GpuRunner, RefusedBeforeAnyChildStarts) {
    inSandbox([] {
        EncodeWorld w;
        w.channels.at("ch1")->listStreams = h264Streams;
        RunArgs noVideoId;
        // With an empty id the runner turns to the program number for a udp input, and "x.y"
        // cannot be one. This failure is logged for the output, where the other rows expect an
        // exception.
        noVideoId.vID = "";
        noVideoId.mapFFmpeg = "x.y";
        struct Case {
            const char* what;
            Json in0;
            Json extra;
            Json listStreams;
            RunArgs args;
            std::string message;   // part of the error's text
            bool refused = false;  // the output's own failure: an error line, no error
        };
        // The entry number in the last message counts from 0: entry 1 is the second one, whose id
        // is a number instead of text. The row with "url" has its address under another key, so
        // the error names the missing uri.
        const Case cases[] = {
            {"a codec without a GPU decoder",
             {{"uri", "udp://239.1.1.1:5000"}},
             Json::object(),
             Json::array({row("0[0x100]", "Video", "H264")}),
             {},
             "no GPU decoder"},
            {"udp without //", {{"uri", "udp:239.1.1.1"}}, Json::object(), h264Streams, {}, "has no '://'"},
            {"no vgop", {{"uri", "srt://0.0.0.0:9000"}}, {{"encode", {{"vgop", nullptr}}}}, h264Streams, {}, "vgop"},
            {"a udp program id that is no number",
             {{"uri", "udp://239.1.1.1:5000"}},
             Json::object(),
             h264Streams,
             noVideoId,
             "program id 'x.y' is not a number",
             true},
            {"no input url", {{"url", "udp://239.1.1.1:5000"}}, Json::object(), h264Streams, {}, "uri"},
            {"a video entry of the stream list whose id is no text",
             {{"uri", "udp://239.1.1.1:5000"}},
             Json::object(),
             Json::array({row("0[0x100]", "Video", "h264"), Json::array({1, "Video", "h264"})}),
             {},
             "the stream id of entry 1 of the stream list of channel 'ch1' is no text"},
        };
        for (const auto& c : cases) {
            w.channels.at("ch1")->listStreams = c.listStreams;
            auto config = channel(c.in0, Json::array({gpuFullOutput("hd", c.extra)}));
            // The cases share one log here, so the failure lines are counted after the loop
            // against the number of refused rows.
            expectNoChild(w.log, c.what, c.message, c.refused, [&] { runGpu(w, config, c.args); });
        }
        EXPECT_EQ(w.channels.at("ch1")->pidList, Json::array());
        // One failure line for each refused output, none for the others.
        EXPECT_EQ(w.count("ERRO: FFmpeg Run Async"),
                  std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.refused; }));
        for (const auto& line : w.lines()) EXPECT_EQ(line.rfind("ffmpeg ", 0), std::string::npos) << line;
    });
}

TEST(GpuRunner, RegistrationAndAFailedStart) {
    inSandbox([] {
        EncodeWorld w;
        // The configuration holds two outputs, but runGpu() starts the runner for hd. The playlist
        // still refers to sd, as checked below, so it covers the channel's other output as well.
        auto config = channel({{"uri", "srt://0.0.0.0:9000"}},
                              Json::array({gpuFullOutput("hd", {{"dvr", true}}), gpuFullOutput("sd")}));
        runGpu(w, config);
        auto pipes = sharedState::state().pipes.snapshot();
        ASSERT_EQ(pipes.size(), 2u);  // the runner's child, then the output's recorder
        auto entry = w.channels.at("ch1");
        EXPECT_EQ(entry->pidList, Json::array({pipes[0]->pid()}));
        EXPECT_TRUE(w.log.contains("UID: ch1, PID: " + std::to_string(pipes[0]->pid())));
        EXPECT_NE(w.playlist("ch1").find("../sd/chunks.m3u8"), std::string::npos);
        EXPECT_EQ(pipes[1]->args()[2], out);  // the recorder reads the output where it is published
        EXPECT_EQ(entry->dvrPids.size(), 1u);

        // No ffmpeg to start: the command, then one error, and nothing registered.
        TempDir empty;
        ::setenv("PATH", empty.path().c_str(), 1);
        sharedState::state().pipes.clear();
        // With dvr set and a udp input, a recorder or join thread started before ffmpeg would show
        // up in the checks below.
        runGpu(w, channel({{"uri", "udp://239.1.1.1:5000"}}, Json::array({gpuFullOutput("hd", {{"dvr", true}})}),
                          "rtmp", "ch2"));
        auto lines = w.lines();
        // The command is logged before the start is tried, so it is the last line but one,
        // followed by the error.
        EXPECT_EQ(lines[lines.size() - 2].rfind("ffmpeg -hwaccel cuvid", 0), 0u) << lines[lines.size() - 2];
        EXPECT_EQ(lines.back(), "ERRO: FFmpeg Run Async");
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
        // The total can be 0 because the earlier run had an srt input, which starts no join
        // thread.
        EXPECT_EQ(sharedState::state().threadsJoins.size(), 0u);
        EXPECT_FALSE(w.channels.contains("ch2"));
    });
}

TEST(GpuRunner, RealFfmpegFailsOnlyAtTheGpu) {
    inSandbox([] {
        EncodeWorld w(false);
        w.channels.at("ch1")->listStreams = h264Streams;
        const std::string clip = w.dir / "clip.ts";
        makeClip(clip, 3);
        // The runner starts the stand-in; the lines it built then run with
        // the real ffmpeg.
        prependPath(VUMDAK_FAKE_DIR);
        // The sender feeds the multicast group that the udp cases read. ttl=0 keeps its datagrams
        // on this host, and 1316 bytes hold seven transport stream packets of 188 bytes.
        auto udpSender =
            startQuietly(senderArgs(clip, "udp://239.1.1.1:5000?localaddr=127.0.0.1&ttl=0&pkt_size=1316", 90));
        RealRuns runs(w.dir.path(), clip);
        for (const auto& c : gpuCases(clip)) {
            const std::string uri = c.in0["uri"].get<std::string>();
            // Not an input here: a scheme in capitals, and the H.265 stream
            // the clip lacks.
            if (platform::schemeOf(uri) == "UDP" || c.uid != "ch1") continue;
            sharedState::state().pipes.clear();
            runGpu(w, channel(c.in0, Json::array({gpuFullOutput("hd", c.extra)})), c.args);
            const auto args = ChannelWorld::childArgs();
            ASSERT_EQ(args.size(), 1u) << c.what;
            // Stops the test on a difference, so the real ffmpeg gets a line that the table has
            // confirmed.
            ASSERT_EQ(args[0], c.expected) << c.what;
            if (platform::schemeOf(uri) == "rtsp")
                // No RTSP server here: the options are taken, the input
                // cannot be opened.
                runs.start(c.what, args[0], {"Connection refused"});
            else
                runs.startForms(c.what, args[0]);
        }
        // Waits with the verdict until the runs of the loop are started, and comes before the
        // sender is stopped, since udp runs may still need its stream.
        runs.check();
        udpSender->kill();
    });
}
