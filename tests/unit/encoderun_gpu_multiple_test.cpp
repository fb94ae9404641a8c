// The multiple-output GPU runner, where no GPU is: the settings it gathers
// of every output (what each output, the first and the last output give),
// its exact argument vector by the stand-in ffmpeg at the runner's absolute
// program path (input part per scheme, deinterlacing, one output part per
// output), the command text it logs, the child's standard streams, its
// registration, what it refuses before the start, and each built vector run
// with the real ffmpeg, which must fail only at the GPU.
#include <gtest/gtest.h>

#include "encoderun_fixture.hpp"
#include "gpu_acceptance.hpp"
#include "pelk/vum/dak/encodeRun/encodeRun.hpp"
#include "platform/identifiers.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using namespace vumdak::test;

namespace {

const std::string program = "/usr/local/bin/ffmpeg";

std::string rtmp(const std::string& name, const std::string& uid = "ch1") {
    return "rtmp://127.0.0.1:1915/" + uid + "/" + name;
}

// The bracketed part is the stream id an output refers to. The h264 entry under 0x100 is what
// makes h264_cuvid the expected decoder in hw, and both ids return in idMaps.
const Json h264Streams =
    Json::array({Json::array({"0[0x100]", "Video", "h264"}), Json::array({"0[0x101]", "Audio", "aac"})});

// The channel-wide encoder values of the default GPU output.
const Args nvencValues = {"-vcodec", "h264_nvenc", "-profile:v", "2", "-level", "40", "-preset", "3"};

// What one output part carries of its own.
struct Part {
    // The defaults are the figures of output hd. A part that names just size and target, such as
    // {"1280:720", rtmp("sd")}, keeps GOP 50 and the rates 900000 and 96000.
    std::string size = "1280:720";
    std::string target = rtmp("hd");
    std::string gop = "50", vBitrate = "900000", aBitrate = "96000";
};

const Args aacLow = {"-acodec", "aac", "-profile:a", "aac_low", "-f", "flv"};
// Audio comes before video. ffmpeg orders the streams of an output by its -map options, so
// swapping the two would change the output itself.
const Args idMaps = {"-map", "i:0x101", "-map", "i:0x100"};

// The part from "-vcodec" to the target, with the channel's values.
Args encoding(const Part& p, const Args& video = nvencValues, const std::string& rc = "2", const Args& audio = aacLow) {
    // rc is a parameter of its own because "-rc" is a channel-wide value that stands between the
    // two rates of the output. The target comes last: ffmpeg applies the options before an output
    // name to that output.
    Args a = concat(video, {"-g", p.gop, "-b:v", p.vBitrate, "-rc", rc, "-b:a", p.aBitrate});
    return concat(concat(a, audio), {p.target});
}

// Output parts of the udp and srt forms (the two maps after the filter) and
// of the other forms (the two maps first).
Args graphPart(const std::string& filter, const Part& p, const Args& maps = idMaps, const Args& audio = aacLow) {
    // The filter text is a prefix that the size completes: "yadif_cuda=1,scale_npp=" and
    // "1280:720" give "yadif_cuda=1,scale_npp=1280:720". The maps vary because these forms select
    // by stream id, by program or by kind.
    return concat(concat({"-vf", filter + p.size}, maps), encoding(p, nvencValues, "2", audio));
}
Args chainPart(const std::string& filter, const Part& p, const Args& audio = aacLow) {
    // The maps are fixed: these forms take the first stream of each kind, although the same
    // outputs name stream ids.
    return concat({"-map", "a:0", "-map", "v:0", "-vf", filter + p.size}, encoding(p, nvencValues, "2", audio));
}

Args input(const Args& options, const std::string& url) { return concat(concat({program}, options), {"-i", url}); }
// Before "-i" a "-vcodec" names the decoder; in an output part it names the encoder. The device
// stays 1 even where the last output asks for nvenc.0, so it does not follow the last output as
// the encoder values do.
const Args hw = {"-re", "-hwaccel", "cuvid", "-hwaccel_device", "1", "-vcodec", "h264_cuvid"};

// The command text of a vector: blanks between the arguments, the input URL
// in double quotes.
std::string commandText(const Args& args) {
    std::string text = args[0];
    for (std::size_t k = 1; k < args.size(); ++k)
        text += " " + (args[k - 1] == "-i" ? "\"" + platform::redactUrl(args[k]) + "\"" : platform::redactUrl(args[k]));
    return text;
}

// The members with defaults stand last so that a row may leave them out. A row that sets
// typeTranscoder has to give outType too, as the CPU row does with "rtmp".
struct Case {
    const char* what;
    Json in0;
    std::vector<Json> outputs;
    Args expected;
    std::string outType = "rtmp";
    std::string typeTranscoder = "GPU";
};

// A case states in extra just what differs from a complete output. A null there stands for a
// missing setting, which is how vprogram, vgop or the whole decode section is dropped.
Json out(const std::string& name, const Json& extra = Json::object()) { return gpuFullOutput(name, extra); }
Json mode(const Json& vmode) { return {{"decode", {{"vmode", vmode}}}}; }

std::vector<Case> multipleCases(const std::string& clip) {
    const std::string udpUrl = "udp://239.1.1.1:5000?localaddr=127.0.0.1&overrun_nonfatal=1&fifo_size=1000";
    // The size -1:360 comes from fit-height with a vheight of 360: the height is set and the
    // scaler derives the width from the aspect ratio.
    const Part hd, sd{"-1:360", rtmp("sd"), "25", "600000", "64000"}, third{"1280:720", rtmp("third")};
    // The second output asks other encoder values, a text rate, another GPU
    // and another size: the channel's values are the last output's.
    const Json sdExtra = {{"scale", {{"vaspect", "fit-height"}, {"vheight", 360}}},
                          {"encode",
                           {{"vencoder", "nvenc.0"},
                            {"vcodec", "avc1.4d401f"},
                            {"vmode", "hq"},
                            {"vquality", "vbr"},
                            {"vbitrate", "600000"},
                            {"abitrate", 64000},
                            {"vgop", 25}}}};
    auto sdOf = [&](const Json& more) {
        Json o = out("sd", sdExtra);
        o.merge_patch(more);
        return o;
    };
    // sdExtra after the mapping: avc1.4d401f ends in 1f, hexadecimal for level 31, and its profile
    // becomes 1; the mode hq becomes preset 5.
    const Args sdValues = {"-vcodec", "h264_nvenc", "-profile:v", "1", "-level", "31", "-preset", "5"};
    // For hd this gives -g 50, -b:v 900000, -rc 1 and -b:a 96000: rate control and the values
    // before -g are those of sd, while GOP and bit rates remain hd's own.
    auto lastValues = [&](const Part& p) { return encoding(p, sdValues, "1"); };
    auto graphLast = [&](const std::string& filter, const Part& p) {
        return concat({"-vf", filter + p.size, "-map", "i:0x101", "-map", "i:0x100"}, lastValues(p));
    };
    const Args aacLtp = {"-acodec", "aac", "-profile:a", "aac_ltp", "-f", "flv", "-strict", "-2"};
    const Args mp3 = {"-acodec", "libmp3lame", "-f", "flv"};
    const Args copy = {"-acodec", "copy", "-f", "flv"};
    // A row's vector is the program, the input options, "-i" and the URL, then one part per
    // output. The first output decides on deinterlacing: its bob becomes "-deint 1" before the
    // input, its yadif a filter in both parts, while a yadif or weave of the second changes
    // nothing. The audio codec follows the last output: mp3 and aac_ltp are set on sd alone, yet
    // hd's part has them too. For srt, mode=listener is added with "?" or, behind the passphrase,
    // with "&".
    return {
        {"udp: one decoder for both outputs, the last output's encoder values",
         {{"uri", "udp://239.1.1.1:5000"}},
         {out("hd"), sdOf(Json::object())},
         concat(concat(input(hw, udpUrl), graphLast("scale_npp=", hd)), graphLast("scale_npp=", sd))},
        {"udp: bob in the decoder for all, the second output's yadif takes no part",
         {{"uri", "udp://239.1.1.1:5000"}},
         {out("hd", mode("bob")), out("sd", mode("yadif"))},
         concat(concat(input(concat(hw, {"-deint", "1"}), udpUrl), graphPart("scale_npp=", hd)),
                graphPart("scale_npp=", {"1280:720", rtmp("sd")}))},
        {"srt: the first output's yadif deinterlaces every output",
         {{"uri", "srt://0.0.0.0:9000"}},
         {out("hd", mode("yadif")), out("sd")},
         concat(concat(input(hw, "srt://0.0.0.0:9000?mode=listener"), graphPart("yadif_cuda=1,scale_npp=", hd)),
                graphPart("yadif_cuda=1,scale_npp=", {"1280:720", rtmp("sd")}))},
        {"rtsp: over TCP first, the maps before the filter, three outputs",
         {{"uri", "rtsp://127.0.0.1:8554/live"}},
         {out("hd"), out("sd", mode("weave")), out("third")},
         concat(concat(concat(input(concat({"-rtsp_transport", "tcp"}, hw),
                                    "rtsp://127.0.0.1:8554/live?overrun_nonfatal=1&fifo_size=1000"),
                              chainPart("scale_npp=", hd)),
                       chainPart("scale_npp=", {"1280:720", rtmp("sd")})),
                chainPart("scale_npp=", third))},
        {"a file is opened by its name; a mode outside the four deinterlaces nothing; mp3 has no profile",
         {{"uri", clip}},
         {out("hd", mode("Weave")), out("sd", {{"encode", {{"acodec", "mp4a.40.34"}}}})},
         concat(concat(input(hw, clip), chainPart("scale_npp=", hd, mp3)),
                chainPart("scale_npp=", {"1280:720", rtmp("sd")}, mp3))},
        {"another scheme takes the query of the rtsp form",
         {{"uri", "http://127.0.0.1:8080/live.ts"}},
         {out("hd"), out("sd")},
         concat(concat(input(hw, "http://127.0.0.1:8080/live.ts?overrun_nonfatal=1&fifo_size=1000"),
                       chainPart("scale_npp=", hd)),
                chainPart("scale_npp=", {"1280:720", rtmp("sd")}))},
        {"udp: a last output without vprogram keeps the stream ids; aac_ltp needs -strict -2, and a vbr audio "
         "rate is still a bit rate",
         {{"uri", "udp://239.1.1.1:5000"}},
         {out("hd"), out("sd", {{"vprogram", nullptr},
                                {"aprogram", nullptr},
                                {"encode", {{"acodec", "mp4a.40.4"}, {"aquality", "vbr"}}}})},
         concat(concat(input(hw, udpUrl), graphPart("scale_npp=", hd, idMaps, aacLtp)),
                graphPart("scale_npp=", {"1280:720", rtmp("sd")}, idMaps, aacLtp))},
        {"udp: no video id selects the program's video; copied audio",
         {{"uri", "udp://239.1.1.1:5000"}},
         {out("hd", {{"vprogram", 1}, {"encode", {{"acodec", "passthru"}}}}),
          out("sd", {{"vprogram", 1}, {"encode", {{"acodec", "passthru"}}}})},
         concat(concat(input(hw, udpUrl), graphPart("scale_npp=", hd, {"-map", "i:0x101", "-map", "0:p:1:v:0"}, copy)),
                graphPart("scale_npp=", {"1280:720", rtmp("sd")}, {"-map", "i:0x101", "-map", "0:p:1:v:0"}, copy))},
        {"srt without any stream id: the first stream of each kind; a udp output kind is still FLV",
         {{"uri", "srt://0.0.0.0:9000?passphrase=0123456789ab"}},
         {out("hd", {{"vprogram", nullptr}}), out("sd", {{"vprogram", nullptr}})},
         concat(concat(input(hw, "srt://0.0.0.0:9000?passphrase=0123456789ab&mode=listener"),
                       graphPart("scale_npp=", hd, {"-map", "0:a:0", "-map", "0:v:0"})),
                graphPart("scale_npp=", {"1280:720", rtmp("sd")}, {"-map", "0:a:0", "-map", "0:v:0"})),
         "udp"},
        {"the service's engine CPU maps the encoder values for the CPU",
         {{"uri", "udp://239.1.1.1:5000"}},
         {out("hd"), out("sd")},
         concat(
             concat(
                 input(hw, udpUrl),
                 concat({"-vf", "scale_npp=1280:720", "-map", "i:0x101", "-map", "i:0x100"},
                        encoding(hd, {"-vcodec", "libx264", "-profile:v", "high", "-level", "4.0", "-preset", "fast"},
                                 "23"))),
             concat({"-vf", "scale_npp=1280:720", "-map", "i:0x101", "-map", "i:0x100"},
                    encoding({"1280:720", rtmp("sd")},
                             {"-vcodec", "libx264", "-profile:v", "high", "-level", "4.0", "-preset", "fast"}, "23"))),
         "rtmp",
         "CPU"},
    };
}

Args runMultiple(EncodeWorld& w, const Case& c, platform::Logger& logger) {
    // Children of earlier cases have to go first, or the first entry read below would be theirs.
    sharedState::state().pipes.clear();
    // The engine is read from the shared state and not passed as an argument, so it is set before
    // the call.
    sharedState::state().typeTranscoder = c.typeTranscoder;
    Json pipes = Json::array();
    for (const auto& o : c.outputs) pipes.push_back(o);
    encodeRun::ffmpegRun_GPU_MultipleOutputs(std::string(), channel(c.in0, pipes, c.outType), logger, w.channels);
    auto args = ChannelWorld::childArgs();
    return args.empty() ? Args{} : args[0];
}

}  // namespace

TEST(GpuMultipleOutputs, SettingsOfAllOutputsInTheLog) {
    inSandbox([] {
        EncodeWorld w;
        StandInProgram standIn(program);
        ASSERT_TRUE(standIn.ok());
        sharedState::state().typeTranscoder = "GPU";
        Json b = out("b");
        // Assigned on the finished output and not through extra, where a null makes the key go
        // away, as with decode of output c.
        b["decode"]["vmode"] = nullptr;
        auto config =
            channel({{"uri", "/media/clip.ts"}},
                    Json::array({out("a", mode("yadif")), b, out("c", {{"decode", nullptr}}), out("d", mode("bob"))}));
        encodeRun::ffmpegRun_GPU_MultipleOutputs(std::string(), config, w.logger(), w.channels);
        std::vector<std::string> lines;
        for (const auto& l : w.lines())
            if (l.rfind("Deinterlace Mode: ", 0) == 0 || l.rfind("['rtmp", 0) == 0 || l.rfind("Entrando", 0) == 0)
                lines.push_back(l);
        // A mode read as null is a mode read and logged; a missing one is
        // neither.
        const std::vector<std::string> expected = {
            "Entrando modo Multiple Outputs",
            "Deinterlace Mode: ['yadif']",
            "['" + rtmp("a") + "']",
            "Deinterlace Mode: ['yadif', None]",
            "['" + rtmp("a") + "', '" + rtmp("b") + "']",
            "['" + rtmp("a") + "', '" + rtmp("b") + "', '" + rtmp("c") + "']",
            "Deinterlace Mode: ['yadif', None, None, 'bob']",
            "['" + rtmp("a") + "', '" + rtmp("b") + "', '" + rtmp("c") + "', '" + rtmp("d") + "']"};
        EXPECT_EQ(lines, expected);
        // The mapping runs once per output, for the service's engine.
        EXPECT_EQ(w.count("Preset: 3"), 4);
        // This test sets no stream list, so no codec is found. One line for four outputs shows
        // that the decoder is looked up once for the channel.
        EXPECT_EQ(w.count("ERRO: Set Video Decoder"), 1);
        ASSERT_EQ(sharedState::state().pipes.size(), 1u);
    });
}

TEST(GpuMultipleOutputs, ArgumentVectorStandardStreamsAndCommandText) {
    inSandbox([] {
        EncodeWorld w;
        StandInProgram standIn(program);
        ASSERT_TRUE(standIn.ok());
        w.channels.at("ch1")->listStreams = h264Streams;
        for (const auto& c : multipleCases("/media/clip.ts")) {
            // The join threads are not cleared between cases as the children are, so the growth
            // during this run is compared.
            const auto joins = sharedState::state().threadsJoins.size();
            const Args args = runMultiple(w, c, w.logger());
            EXPECT_EQ(args, c.expected) << c.what << "\n" << joined(args);
            EXPECT_TRUE(w.log.contains(commandText(args))) << c.what << ": " << commandText(args);
            ASSERT_EQ(sharedState::state().pipes.size(), 1u) << c.what;
            // The program by its path, with the service's own three streams.
            Json record = w.fakeRecord(sharedState::state().pipes.snapshot()[0]->pid());
            EXPECT_EQ(record["program"], program) << c.what;
            EXPECT_EQ(record["argv"], Json(Args(args.begin() + 1, args.end()))) << c.what;
            // A fourth descriptor would be one the child inherited from the service.
            ASSERT_EQ(record["fds"].size(), 3u) << c.what << ": " << record["fds"];
            for (int fd : {0, 1, 2}) EXPECT_EQ(record["fds"][std::to_string(fd)], descriptorTarget(fd)) << c.what;
            const bool udp = c.in0["uri"].get<std::string>().rfind("udp:", 0) == 0;
            EXPECT_EQ(sharedState::state().threadsJoins.size() - joins, udp ? 1u : 0u) << c.what;
        }
        // The logged text hides the passphrase, which the child gets.
        EXPECT_EQ(w.count("ERRO: Set Video Decoder"), 2);  // the two channels without a video id
        // The expected vector holds the passphrase in full and commandText() redacts its own copy,
        // so the log is searched for it separately.
        for (const auto& l : w.lines()) EXPECT_EQ(l.find("0123456789ab"), std::string::npos) << l;
    });
}

TEST(GpuMultipleOutputs, StartAndRegistration) {
    inSandbox([] {
        EncodeWorld w;
        // dvr counts by its truth value: true and 1 both ask for a recorder, while b gets none.
        auto config = channel({{"uri", "udp://239.1.1.1:5000"}},
                              Json::array({out("a", {{"dvr", true}}), out("b"), out("c", {{"dvr", 1}})}));
        {
            StandInProgram standIn(program);
            ASSERT_TRUE(standIn.ok());
            encodeRun::ffmpegRun_GPU_MultipleOutputs(std::string(), config, w.logger(), w.channels);
        }
        // One child for the channel, then the recorders of outputs 0 and 2,
        // each reading its own output.
        auto pipes = sharedState::state().pipes.snapshot();
        ASSERT_EQ(pipes.size(), 3u);
        EXPECT_EQ(pipes[0]->args()[0], program);
        EXPECT_EQ(pipes[1]->args()[2], rtmp("a"));
        EXPECT_EQ(pipes[2]->args()[2], rtmp("c"));
        auto entry = w.channels.at("ch1");
        // pidList holds the ffmpeg child alone; the recorders go to dvrPids, although the shared
        // list holds all three.
        EXPECT_EQ(entry->pidList, Json::array({pipes[0]->pid()}));
        EXPECT_EQ(entry->dvrPids.size(), 2u);
        EXPECT_EQ(w.count("UID: ch1, PID: " + std::to_string(pipes[0]->pid())), 1);
        EXPECT_EQ(w.count("Criando master playlist for: ch1"), 1);
        EXPECT_EQ(sharedState::state().threadsJoins.size(), 1u);

        // An output without dvr ends the runner with that error, once the
        // outputs before it have their recorders.
        sharedState::state().pipes.clear();
        Json noDvr = out("b");
        noDvr.erase("dvr");
        {
            StandInProgram standIn(program);
            ASSERT_TRUE(standIn.ok());
            // The error comes after the start and undoes nothing: the child and a's recorder stay
            // in place, as checked below, while c, behind the faulty output, gets none.
            EXPECT_THROW(
                encodeRun::ffmpegRun_GPU_MultipleOutputs(
                    std::string(),
                    channel({{"uri", "udp://239.1.1.1:5000"}},
                            Json::array({out("a", {{"dvr", true}}), noDvr, out("c", {{"dvr", true}})}), "rtmp", "ch3"),
                    w.logger(), w.channels),
                platform::Error);
        }
        pipes = sharedState::state().pipes.snapshot();
        ASSERT_EQ(pipes.size(), 2u);
        EXPECT_EQ(pipes[1]->args()[2], "rtmp://127.0.0.1:1915/ch3/a");
        EXPECT_EQ(w.channels.at("ch3")->dvrPids, Json::array({pipes[1]->pid()}));

        // Without the program: the command text, one error, nothing registered.
        const auto joins = sharedState::state().threadsJoins.size();
        sharedState::state().pipes.clear();
        const auto before = w.lines().size();
        encodeRun::ffmpegRun_GPU_MultipleOutputs(
            std::string(),
            channel({{"uri", "udp://239.1.1.1:5000"}}, Json::array({out("a", {{"dvr", true}}), out("b")}), "rtmp",
                    "ch2"),
            w.logger(), w.channels);
        // Found by what they say: the recorders of ch3 may log beside them.
        const auto all = w.lines();
        const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // The iterator is kept to check the order: the error is searched for from the command text
        // onwards, and as it occurs once, finding it there proves that it came later.
        const auto command = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(program + " -re -hwaccel cuvid -hwaccel_device 1");
        });
        ASSERT_NE(command, lines.end()) << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERRO: FFmpeg Run Async"), 1);
        EXPECT_NE(std::find(command, lines.end(), "ERRO: FFmpeg Run Async"), lines.end())
            << "the error came before the command text";
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
        EXPECT_EQ(sharedState::state().threadsJoins.size(), joins);
        EXPECT_FALSE(w.channels.contains("ch2"));
    });
}

TEST(GpuMultipleOutputs, RefusedBeforeTheStart) {
    inSandbox([] {
        EncodeWorld w;
        StandInProgram standIn(program);
        ASSERT_TRUE(standIn.ok());
        const Json udp = {{"uri", "udp://239.1.1.1:5000"}};
        // refused separates two ways to fail: an exception, or one error line after which the
        // runner returns normally.
        struct Case {
            const char* what;
            Json in0;
            Json outputs;
            Json listStreams;
            std::string typeTranscoder;
            std::string message;   // part of the error's text
            bool refused = false;  // every output's failure: one error line, no error
        };
        // In the rows for vgop, HEVC and the name, output b alone is at fault; the channel is
        // refused as a whole, since one ffmpeg process serves both outputs.
        const Case cases[] = {
            {"an output without vgop", udp, Json::array({out("a"), out("b", {{"encode", {{"vgop", nullptr}}}})}),
             h264Streams, "GPU", "vgop"},
            {"a codec without a GPU decoder", udp, Json::array({out("a"), out("b")}),
             Json::array({Json::array({"0[0x100]", "Video", "H264"})}), "GPU", "no GPU decoder"},
            {"udp without //",
             {{"uri", "udp:239.1.1.1"}},
             Json::array({out("a"), out("b")}),
             h264Streams,
             "GPU",
             "has no '://'"},
            {"an engine in lower case maps no encoder", udp, Json::array({out("a"), out("b")}), h264Streams, "gpu",
             "no video encoder", true},
            {"HEVC on the CPU has no encoder", udp,
             Json::array({out("a"), out("b", {{"encode", {{"vcodec", "hevc"}}}})}), h264Streams, "CPU",
             "no video encoder", true},
            {"a stream list that is no list", udp, Json::array({out("a"), out("b")}), "0[0x100] Video h264", "GPU",
             "is not a list"},
            {"an output name that is no text", udp, Json::array({out("a"), out("b", {{"name", 5}})}), h264Streams,
             "GPU", "text"},
        };
        for (const auto& c : cases) {
            w.channels.at("ch1")->listStreams = c.listStreams;
            sharedState::state().typeTranscoder = c.typeTranscoder;
            // A log of its own lets the refusal lines be counted per case.
            CapturedLog log;
            expectNoChild(log, c.what, c.message, c.refused, [&] {
                encodeRun::ffmpegRun_GPU_MultipleOutputs(std::string(), channel(c.in0, c.outputs), log.logger(),
                                                         w.channels);
            });
            EXPECT_EQ(refusalLines(log), c.refused ? 1 : 0) << c.what;
            for (const auto& line : log.lines()) EXPECT_EQ(line.rfind(program, 0), std::string::npos) << line;
            // The engine name is compared with its case: "gpu" is neither "GPU" nor "CPU", so the
            // preset mapping fails too.
            if (c.typeTranscoder == "gpu") {
                EXPECT_TRUE(log.contains("ERRO: Set Video Preset")) << c.what;
            }
        }
        EXPECT_EQ(w.channels.at("ch1")->pidList, Json::array());
    });
}

TEST(GpuMultipleOutputs, RealFfmpegFailsOnlyAtTheGpu) {
    inSandbox([] {
        EncodeWorld w(false);
        w.channels.at("ch1")->listStreams = h264Streams;
        const std::string clip = w.dir / "clip.ts";
        // The clip is both the input of the file case and what the sender plays, so it has to
        // exist before either.
        makeClip(clip, 3);
        StandInProgram standIn(program);
        ASSERT_TRUE(standIn.ok());
        auto udpSender =
            startQuietly(senderArgs(clip, "udp://239.1.1.1:5000?localaddr=127.0.0.1&ttl=0&pkt_size=1316", 90));
        RealRuns runs(w.dir.path(), clip);
        for (const auto& c : multipleCases(clip)) {
            const std::string uri = c.in0["uri"].get<std::string>();
            // Not inputs here: a web server, and an SRT passphrase the sender lacks.
            if (uri.rfind("http:", 0) == 0 || uri.find('?') != std::string::npos || c.typeTranscoder != "GPU") continue;
            const Args args = runMultiple(w, c, w.logger());
            // Stops the test on a difference, so that the real ffmpeg is given the vector of the
            // table and no other.
            ASSERT_EQ(args, c.expected) << c.what;
            // Nothing serves RTSP here, so a refused connection is the expected end once the
            // options have been taken.
            if (uri.rfind("rtsp:", 0) == 0)
                runs.start(c.what, args, {"Connection refused"});
            else
                runs.startForms(c.what, args);
        }
        // The runs started in the loop are judged here together; the sender is stopped afterwards
        // because udp runs may still be reading from it.
        runs.check();
        udpSender->kill();
    });
}
