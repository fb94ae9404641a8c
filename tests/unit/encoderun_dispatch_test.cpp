// The transcoding dispatch: records to the exact command lines of their
// outputs (output kind, stream ids and their carry-over, scaled size, input
// form), the engine and shape rules with the runner each output reaches and
// the run type it leaves, and the failures that end the dispatch.
//
// The runner an output reached is told by its child: the child's argument
// list equals the one that runner starts when it is called directly with the
// values the dispatch must derive for that output (directChild()).
#include <gtest/gtest.h>

#include "encoderun_fixture.hpp"
#include "pelk/vum/dak/audioRun/audioRun.hpp"
#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/encodeRun/encodeRun.hpp"
#include "pelk/vum/dak/transcoder/transcoder.hpp"
#include "pelk/vum/dak/videoRun/videoRun.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using namespace vumdak::test;

namespace {

// The same text is used as the record's uri and as the argument of probeNode(), so the scheme in
// the record and the input node handed to the dispatch agree.
const std::string udpUri = "udp://239.1.1.1:5000";

// Holds the uid "ch1", the default of channel(). Tests that give their channels another uid have
// to spell out the address themselves.
std::string rtmp(const std::string& name) { return "rtmp://127.0.0.1:1915/ch1/" + name; }

// Ends after a single -map, which fits the udp and srt cases, where the audio is chosen inside the
// graph by acopy. A file input needs a second "-map a:0", so those expectations are put together
// by hand.
Args graphHead(const platform::InputNode& node, const std::string& graph, const std::string& map) {
    return concat(concat({"ffmpeg"}, node.args()), {"-filter_complex", graph, "-map", map});
}

// The default tail with some option values replaced.
Args tailWith(const std::string& target, std::vector<std::pair<std::string, std::string>> changes,
              const std::string& f = "flv") {
    // withOptions() throws when an option to change is not in the default tail, so a misspelt
    // option name stops the test instead of leaving the expectation unchanged.
    return withOptions(encoderTail(target, f), changes);
}

// What one dispatch call ended with.
struct Outcome {
    // Stays empty when the dispatch returned normally, so comparing it with "" checks that no
    // platform::Error was thrown.
    std::string error;
    std::vector<Args> children;
};

// Turns a thrown platform::Error into a value, so that a caller can check both the error and the
// children. Other exception types are not caught and fail the test. It logs through the world's
// logger, so the lines of successive calls add up there.
Outcome dispatch(EncodeWorld& w, const platform::Record& config, const platform::ProbeResult& input) {
    Outcome o;
    try {
        encodeRun::ffmpegRun(config, input, w.logger(), w.channels);
    } catch (const platform::Error& e) {
        o.error = e.what();
    }
    // Read after the catch, so that children started before a failure are still reported. The
    // caller clears the pipes first when an earlier dispatch has run in the same test.
    o.children = ChannelWorld::childArgs();
    return o;
}

// The argument list of the child that runner starts when it is called
// directly for output k of a channel on the file input of these tests, with
// what the dispatch derives for the default output: the stream map "a:0",
// the encoder rates, the scaled size, FLV to the media server, the stream and
// program ids of "1.256" and "1.257", and the GPU index of its encoder word.
Args directChild(EncodeWorld& w, const std::string& runner, const platform::Record& config, std::size_t k) {
    // Drops the children of the dispatch, so the last child found below belongs to the direct
    // call. Callers keep working because Outcome holds its own copy of the argument lists.
    sharedState::state().pipes.clear();
    const auto input = probeNode("/media/clip.ts");
    const Json output = (*config)["pipes"][k];
    // Built by the same helper for whichever uid the record has, so the cases can each use a uid
    // of their own.
    const Json target = childStart::rtmpAddress((*config)["uid"].get<std::string>(), output["name"].get<std::string>());
    const Json cuda_device = childStart::gpuIndexOf(output);
    CapturedLog log;  // the direct call's lines are not the dispatch's
    auto& l = log.logger();
    // The signatures differ in order: the CPU runners take k before the target, the GPU runners
    // after the rates. In both, the height 720 comes before the width 1280. The rates 900000 and
    // 96000 are those under "encode", not the output's own 1000000 and 128000. The ids come from
    // the part after the dot: 256 is 0x100 and 257 is 0x101.
    if (runner == "ffmpegRun_CPU")
        encodeRun::ffmpegRun_CPU(input, config, k, target, "a:0", 900000, 96000, 720, 1280, "flv", "0x100", "0x101",
                                 "1", "CPU", l, w.channels);
    else if (runner == "ffmpegRun_GPU")
        encodeRun::ffmpegRun_GPU(input, config, target, "a:0", 900000, 96000, k, 720, 1280, "flv", "0x100", "0x101",
                                 "1", cuda_device, "GPU", l, w.channels);
    else if (runner == "ffmpegRun_CPU_VideoOnly")
        videoRun::ffmpegRun_CPU_VideoOnly(input, config, k, target, "a:0", 900000, 720, 1280, "flv", "0x100", "1",
                                          "CPU", l, w.channels);
    else if (runner == "ffmpegRun_GPU_VideoOnly")
        videoRun::ffmpegRun_GPU_VideoOnly(input, config, target, "a:0", 900000, k, 720, 1280, "flv", "0x100", "1",
                                          cuda_device, "GPU", l, w.channels);
    else if (runner == "ffmpegRun_CPU_AudioOnly")
        audioRun::ffmpegRun_CPU_AudioOnly(input, config, k, target, "a:0", 96000, "flv", "0x101", "1", l, w.channels);
    else if (runner == "ffmpegRun_GPU_MultipleOutputs")
        encodeRun::ffmpegRun_GPU_MultipleOutputs(input, config, l, w.channels);
    const auto children = ChannelWorld::childArgs();
    // An unknown runner name matches no branch and starts nothing, which gives an empty list. That
    // can't equal a real child's arguments, so a typo in a table shows up as a failed comparison.
    return children.empty() ? Args{} : children.back();
}

// Reads the whole log of the world, so it suits a test with one dispatch. Where several cases
// share one log, the lines must be cut at the start of the case instead.
std::vector<std::string> typeLines(const ChannelWorld& w) {
    std::vector<std::string> out;
    for (const auto& l : w.lines())
        if (l.rfind("type: ", 0) == 0) out.push_back(l);
    return out;
}

}  // namespace

// Compares complete argument lists, in order, so a moved, added or missing option fails as much as
// a wrong value. All cases share the uid "ch1" and one world, which the totals after the loop rely
// on.
TEST(Dispatch, RecordsGiveTheseCommandLines) {
    inSandbox([] {
        EncodeWorld w;
        const auto udp = probeNode(udpUri);
        const auto srt = probeNode("srt://0.0.0.0:9000");
        const auto file = probeNode("/media/clip.ts");
        // The null programs remove the ids, so this output must take over 0x100 and 0x101 from the
        // one before it. The rates are given as text, one with blanks around it, and must come out
        // as plain 600000 and 64000. The mode "bob" becomes yadif=mode=1, and fit-height with 360
        // becomes scale=w=-1:h=360.
        const Json sdExtra = {{"vprogram", nullptr},
                              {"aprogram", nullptr},
                              {"decode", {{"vmode", "bob"}}},
                              {"scale", {{"vaspect", "fit-height"}, {"vheight", 360}}},
                              {"encode", {{"vcodec", "avc1.4d401f"}, {"vbitrate", "600000"}, {"abitrate", " 64000 "}}}};
        // In "avc1.4d401f" the byte 4d stands for the main profile and 1f is 31, which is level
        // 3.1. Options not listed here keep the defaults of encoderTail().
        const Args sdTail =
            tailWith(rtmp("sd"), {{"-profile:v", "main"}, {"-level", "3.1"}, {"-b:v", "600000"}, {"-b:a", "64000"}});
        // Both outputs of the udp case end with this same tail, since the target there does not
        // depend on the output's name.
        const Args udpOut = encoderTail(childStart::udpOutput, "mpegts");
        struct Case {
            const char* what;
            platform::Record config;
            platform::ProbeResult input;
            std::vector<Args> expected;
        };
        // The pid is written in hexadecimal in the graph: the text "1.100" gives 100, which is
        // 0x64, while the number 1.100 loses its trailing zeros and gives pid 1, which is 0x1. A
        // program without a dot, such as 7, selects with p:7, and the audio uses it too when
        // aprogram is absent.
        const Case cases[] = {
            {"udp input; the second output keeps the first's stream ids",
             channel({{"uri", udpUri}}, Json::array({fullOutput("hd"), fullOutput("sd", sdExtra)}), "hls"),
             udp,
             {concat(graphHead(udp, "[i:0x101]acopy;[i:0x100]scale=w=1280:h=720[s0]", "[s0]"), encoderTail(rtmp("hd"))),
              concat(graphHead(udp, "[i:0x101]acopy;[i:0x100]yadif=mode=1[s0];[s0]scale=w=-1:h=360[s1]", "[s1]"),
                     sdTail)}},
            {"output kind udp: MPEG-TS to the one group",
             channel({{"uri", udpUri}}, Json::array({fullOutput("hd"), fullOutput("sd")}), "udp"),
             udp,
             {concat(graphHead(udp, "[i:0x101]acopy;[i:0x100]scale=w=1280:h=720[s0]", "[s0]"), udpOut),
              concat(graphHead(udp, "[i:0x101]acopy;[i:0x100]scale=w=1280:h=720[s0]", "[s0]"), udpOut)}},
            {"an output kind in capitals is published as rtmp",
             channel({{"uri", udpUri}}, Json::array({fullOutput("hd")}), "HLS"),
             udp,
             {concat(graphHead(udp, "[i:0x101]acopy;[i:0x100]scale=w=1280:h=720[s0]", "[s0]"),
                     encoderTail(rtmp("hd")))}},
            {"a program without a pid selects by program",
             channel({{"uri", udpUri}}, Json::array({fullOutput("hd", {{"vprogram", 7}, {"aprogram", nullptr}})})),
             udp,
             {concat(graphHead(udp, "[p:7]acopy;[p:7]scale=w=1280:h=720[s0]", "[s0]"), encoderTail(rtmp("hd")))}},
            {"the number 1.100 is 1.1, the text 1.100 is pid 100",
             channel({{"uri", udpUri}},
                     Json::array({fullOutput("hd", {{"vprogram", 1.100}}), fullOutput("sd", {{"vprogram", "1.100"}})})),
             udp,
             {concat(graphHead(udp, "[i:0x101]acopy;[i:0x1]scale=w=1280:h=720[s0]", "[s0]"), encoderTail(rtmp("hd"))),
              concat(graphHead(udp, "[i:0x101]acopy;[i:0x64]scale=w=1280:h=720[s0]", "[s0]"),
                     encoderTail(rtmp("sd")))}},
            {"srt without stream ids",
             channel({{"uri", "srt://0.0.0.0:9000"}},
                     Json::array({fullOutput("hd", {{"vprogram", nullptr}, {"aprogram", nullptr}})})),
             srt,
             {concat(graphHead(srt, "[0:a:0]acopy;[0:v:0]scale=w=1280:h=720[s0]", "[s0]"), encoderTail(rtmp("hd")))}},
            {"a file; the second output without decoder words takes the first's",
             channel({{"uri", "/media/clip.ts"}},
                     Json::array({fullOutput("hd"), fullOutput("sd", {{"decode", nullptr}})})),
             file,
             {concat(concat(concat({"ffmpeg"}, file.args()),
                            {"-filter_complex", "[0:v]scale=w=1280:h=720[s0]", "-map", "[s0]", "-map", "a:0"}),
                     encoderTail(rtmp("hd"))),
              concat(concat(concat({"ffmpeg"}, file.args()),
                            {"-filter_complex", "[0:v]scale=w=1280:h=720[s0]", "-map", "[s0]", "-map", "a:0"}),
                     encoderTail(rtmp("sd")))}},
        };
        for (const auto& c : cases) {
            // Without this the children of earlier cases would be counted with those of the
            // current one, and the exact comparison below would fail.
            sharedState::state().pipes.clear();
            Outcome o = dispatch(w, c.config, c.input);
            EXPECT_EQ(o.error, "") << c.what;
            EXPECT_EQ(o.children, c.expected) << c.what;
            // The logged command must be the one that was started, so the expected text is made
            // from the child's own arguments.
            for (const auto& args : o.children) EXPECT_TRUE(w.log.contains(joined(args))) << c.what;
        }
        EXPECT_EQ(w.channels.at("ch1")->typeRun, "packetizing");
        // Clearing the pipes does not touch the channel's entry, so its pids add up over the
        // table: 2 + 2 + 1 + 1 + 2 + 1 + 2 = 11. A case added above changes this number.
        EXPECT_EQ(w.channels.at("ch1")->pidList.size(), 11u);
        EXPECT_EQ(w.lines().front(), "FFmpeg Run");
    });
}

// Two decisions are checked apart: the engine, from the decoder and encoder words or else from the
// state's typeTranscoder, and the shape, from the output's own vbitrate and abitrate. The "type: "
// lines show the first, the run type and the runner reached show both.
TEST(Dispatch, EngineAndShapeChooseTheRunner) {
    inSandbox([] {
        EncodeWorld w;
        StandInProgram standIn("/usr/local/bin/ffmpeg");
        ASSERT_TRUE(standIn.ok());
        // Sets only the two words. fullOutput() merges them in, so the remaining decode and encode
        // values keep their defaults.
        auto words = [](Json vdecoder, Json vencoder) {
            return Json{{"decode", {{"vdecoder", vdecoder}}}, {"encode", {{"vencoder", vencoder}}}};
        };
        // Keys of b set into a; a null stays, so that fullOutput() removes that key.
        auto with = [](Json a, const Json& b) {
            // Assigns key by key because merge_patch() would already drop a null at this point,
            // and fullOutput() would then never learn that the key has to go. A key that is in
            // both objects is replaced whole, not merged.
            for (auto& [k, v] : b.items()) a[k] = v;
            return a;
        };
        const Json cpu = words("x264", "x264");
        const Json gpu = words("nvenc", "nvenc");
        struct Case {
            const char* what;
            std::vector<Json> outputs;  // extras of the outputs, the one under test last
            // The engine used when the words of an output don't decide it.
            Json typeTranscoder;
            // One line is expected for each output visited. With the multiple-output runner there
            // are fewer lines than outputs, because the outputs it covers are not visited after
            // it.
            std::vector<std::string> types;  // the "type: " lines
            std::string typeRun;
            std::string runner;  // reached for the last output visited (the first for the multiple-output
                                 // runner); "" for none
        };
        // Each engine case sets typeTranscoder against the expected result where it can: x264
        // words must win over "GPU", and a single nvenc word over "CPU". "nvenc.1" is not "nvenc",
        // so there the setting decides. For the shape, a rate that is 0, absent, false or
        // unreadable like "1M" counts as missing, and with both rates 0 the output is video only.
        const Case cases[] = {
            {"x264 words", {cpu}, "GPU", {"type: CPU"}, "packetizing", "ffmpegRun_CPU"},
            {"decoder nvenc, encoder x264",
             {words("nvenc", "x264")},
             "CPU",
             {"type: GPU"},
             "packetizing",
             "ffmpegRun_GPU"},
            {"decoder x264, encoder nvenc",
             {words("x264", "nvenc")},
             "CPU",
             {"type: GPU"},
             "packetizing",
             "ffmpegRun_GPU"},
            {"words with a GPU index name no engine",
             {words("nvenc.1", "nvenc.1")},
             "CPU",
             {"type: CPU"},
             "packetizing",
             "ffmpegRun_CPU"},
            {"an engine in lower case runs nothing; the next output follows",
             {words("nvenc.1", "X264"), cpu},
             "gpu",
             {"type: gpu", "type: CPU"},
             "packetizing",
             "ffmpegRun_CPU"},
            {"only an engine in lower case", {words("", "")}, "gpu", {"type: gpu"}, "transcoding", ""},
            {"both rates 0: video only",
             {with(cpu, {{"vbitrate", 0}, {"abitrate", 0}})},
             "CPU",
             {"type: CPU"},
             "videoonly",
             "ffmpegRun_CPU_VideoOnly"},
            {"no audio rate: video only",
             {with(cpu, {{"abitrate", nullptr}})},
             "CPU",
             {"type: CPU"},
             "videoonly",
             "ffmpegRun_CPU_VideoOnly"},
            {"an unreadable video rate: audio only",
             {with(cpu, {{"vbitrate", "1M"}})},
             "CPU",
             {"type: CPU"},
             "audioonly",
             "ffmpegRun_CPU_AudioOnly"},
            {"GPU without audio",
             {with(gpu, {{"abitrate", 0}})},
             "CPU",
             {"type: GPU"},
             "videoonly",
             "ffmpegRun_GPU_VideoOnly"},
            {"GPU without video: the one audio-only runner",
             {with(gpu, {{"vbitrate", false}})},
             "CPU",
             {"type: GPU"},
             "audioonly",
             "ffmpegRun_CPU_AudioOnly"},
            {"GPU, two outputs: one runner for both",
             {gpu, gpu},
             "CPU",
             {"type: GPU"},
             "packetizing",
             "ffmpegRun_GPU_MultipleOutputs"},
            {"GPU, three outputs: one runner for all, then the dispatch returns",
             {gpu, gpu, gpu},
             "CPU",
             {"type: GPU"},
             "packetizing",
             "ffmpegRun_GPU_MultipleOutputs"},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            sharedState::state().pipes.clear();
            // The state is shared by all cases, so the engine setting is written anew for each
            // one.
            sharedState::state().typeTranscoder = c.typeTranscoder;
            Json pipes = Json::array();
            // The size is read before the push, so the outputs are named o0, o1, o2 in their
            // order.
            for (const auto& extra : c.outputs) pipes.push_back(fullOutput("o" + std::to_string(pipes.size()), extra));
            const std::string uid = "c" + std::to_string(n++);
            // Gives the new uid an entry with a known run type. The case that runs nothing must
            // leave exactly this value, which shows that the dispatch did not write one.
            w.channels.at(uid)->typeRun = "transcoding";
            auto config = channel({{"uri", "/media/clip.ts"}}, pipes, "rtmp", uid);
            // The log is shared by all cases; only lines from this position on belong to the
            // dispatch that follows.
            const auto before = w.lines().size();
            Outcome o = dispatch(w, config, probeNode("/media/clip.ts"));
            auto lines = w.lines();
            std::vector<std::string> types;
            for (auto it = lines.begin() + static_cast<long>(before); it != lines.end(); ++it)
                if (it->rfind("type: ", 0) == 0) types.push_back(*it);
            EXPECT_EQ(types, c.types);
            EXPECT_EQ(w.channels.at(uid)->typeRun, c.typeRun);
            EXPECT_EQ(o.error, "");
            if (c.runner.empty()) {
                // No child may exist, and there is no runner to call for a comparison, so the case
                // ends here.
                EXPECT_TRUE(o.children.empty());
                continue;
            }
            ASSERT_FALSE(o.children.empty());
            // The extras of the output under test are last in the list, so with two outputs k is
            // 1. The multiple-output runner takes no output index, and 0 only keeps directChild()
            // on an existing output.
            const std::size_t k = c.runner == "ffmpegRun_GPU_MultipleOutputs" ? 0 : c.outputs.size() - 1;
            // Compares the last child, which skips the outputs that ran nothing before it. This
            // must come after the other checks on the pipes, since directChild() clears them.
            EXPECT_EQ(o.children.back(), directChild(w, c.runner, config, k)) << joined(o.children.back());
        }
    });
}

// The multiple-output runner is chosen when the first output with both audio and video is reached,
// not at the start. So an earlier output that is video only gets a child of its own and is then
// covered again by the common one.
TEST(Dispatch, AVideoOnlyOutputBeforeTheMultipleOutputRunner) {
    inSandbox([] {
        EncodeWorld w;
        StandInProgram standIn("/usr/local/bin/ffmpeg");
        ASSERT_TRUE(standIn.ok());
        // The decoder word alone is enough for the GPU; the encoder word stays x264 from the
        // default output.
        const Json gpu = {{"decode", {{"vdecoder", "nvenc"}}}};
        auto config = channel({{"uri", "/media/clip.ts"}},
                              Json::array({fullOutput("a", {{"decode", {{"vdecoder", "nvenc"}}}, {"abitrate", 0}}),
                                           fullOutput("b", gpu), fullOutput("c", gpu)}));
        Outcome o = dispatch(w, config, probeNode("/media/clip.ts"));
        EXPECT_EQ(o.error, "");
        // Two lines for three outputs: "a" and "b" are visited, then the dispatch returns without
        // visiting "c".
        EXPECT_EQ(typeLines(w), (std::vector<std::string>{"type: GPU", "type: GPU"}));
        // Output "a" alone would leave "videoonly", so this value comes from the later runner.
        EXPECT_EQ(w.channels.at("ch1")->typeRun, "packetizing");
        // Output 0 on its own, then one child for all three outputs.
        const Args multiple = directChild(w, "ffmpegRun_GPU_MultipleOutputs", config, 0);
        EXPECT_EQ(o.children, (std::vector<Args>{directChild(w, "ffmpegRun_GPU_VideoOnly", config, 0), multiple}));
        // The last argument is the target of the third output, although the runner was reached at
        // the second one.
        EXPECT_EQ(multiple.back(), rtmp("c"));
    });
}

// Shows how far the dispatch gets before each failure, by what is left behind: the first log line,
// the "type: " lines, the run type and the children. The failures are thrown to the caller, unlike
// a refused output, which is only logged.
TEST(Dispatch, FailuresThatEndIt) {
    inSandbox([] {
        EncodeWorld w;
        const Json file = {{"uri", "/media/clip.ts"}};
        // A null erases the key instead of storing a null, so the record really lacks it. Another
        // value replaces what is there, also with a wrong type.
        auto withKey = [](platform::Record r, const std::string& key, Json value) {
            if (value.is_null())
                r->erase(key);
            else
                (*r)[key] = value;
            return r;
        };
        // The nested null removes only vgop; the other encoder values stay. The dispatch itself
        // accepts such an output, and the error comes from the runner, after the engine has been
        // logged.
        auto noGop = fullOutput("b", {{"encode", {{"vgop", nullptr}}}});
        struct Case {
            const char* what;
            platform::Record config;
            std::string error;    // part of its text
            std::size_t started;  // children of the outputs before the failure
            std::vector<std::string> types;
            std::string typeRun;  // "" when no entry is made
            bool logsStart;       // "FFmpeg Run" logged
        };
        // The order of the checks can be read from the table. A missing uid, and pipes that are
        // missing or no list, fail before "FFmpeg Run" is logged. A uid of 5 passes that point and
        // fails before an engine is chosen. A failing runner or stream map comes after the "type:
        // " line and the run type, so both are already set.
        const Case cases[] = {
            {"no uid", withKey(channel(file, Json::array({fullOutput("a")})), "uid", nullptr), "uid", 0, {}, "", false},
            {"no pipes", withKey(channel(file, Json::array()), "pipes", nullptr), "pipes", 0, {}, "", false},
            {"pipes no list", withKey(channel(file, Json::array()), "pipes", "a"), "pipes", 0, {}, "", false},
            {"the second output has no name",
             channel(file, Json::array({fullOutput("a"), fullOutput("b", {{"name", nullptr}})})),
             "name",
             1,
             {"type: CPU"},
             "packetizing",
             true},
            {"the first output has no decoder word",
             channel(file, Json::array({fullOutput("a", {{"decode", nullptr}})})),
             "decoder",
             0,
             {},
             "",
             true},
            {"a uid that is no text",
             withKey(channel(file, Json::array({fullOutput("a")})), "uid", 5),
             "text",
             0,
             {},
             "",
             true},
            {"a runner that fails: the outputs after it are not visited",
             channel(file, Json::array({fullOutput("a"), noGop, fullOutput("c")})),
             "vgop",
             1,
             {"type: CPU", "type: CPU"},
             "packetizing",
             true},
            {"the first stream map fails: the runner call ends it",
             channel({{"uri", 5}}, Json::array({fullOutput("a")})),
             "stream map",
             0,
             {"type: CPU"},
             "packetizing",
             true},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            sharedState::state().pipes.clear();
            // Each case on its own uid, so that what it leaves in the registry is its own.
            const std::string uid = "f" + std::to_string(n++);
            // Only the default uid is replaced, so the cases without a uid or with the number 5
            // keep their fault. contains() has to come first, because operator[] on a missing key
            // would insert it.
            if (c.config->contains("uid") && (*c.config)["uid"] == "ch1") (*c.config)["uid"] = uid;
            // A fresh log for each case lets the checks read it from its start, which is why
            // dispatch(), bound to the world's logger, is not used here.
            CapturedLog log;
            Outcome o;
            try {
                encodeRun::ffmpegRun(c.config, probeNode("/media/clip.ts"), log.logger(), w.channels);
            } catch (const platform::Error& e) {
                o.error = e.what();
            }
            // Also fails when nothing was thrown: the error is then empty and can't contain the
            // expected text.
            EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
            EXPECT_EQ(sharedState::state().pipes.size(), c.started);
            std::vector<std::string> types;
            for (const auto& l : log.lines())
                if (l.rfind("type: ", 0) == 0) types.push_back(l);
            EXPECT_EQ(types, c.types);
            EXPECT_EQ(log.contains("FFmpeg Run"), c.logsStart);
            // Asks with contains() where no entry is expected, since at() gives an entry even for
            // a uid not used before.
            if (c.typeRun.empty())
                EXPECT_FALSE(w.channels.contains(uid));
            else
                EXPECT_EQ(w.channels.at(uid)->typeRun, c.typeRun);
            // The case is picked by the beginning of its description, so a change to that text in
            // the table must be repeated here, or the check no longer runs.
            if (std::string(c.what).rfind("the first stream map", 0) == 0) {
                EXPECT_TRUE(log.contains("ERRO: Set Map"));
            }
        }
        // Children of earlier outputs keep running.
        for (const auto& p : sharedState::state().pipes.snapshot()) EXPECT_FALSE(p->poll().has_value());

        // No outputs: only the dispatch's first line, and no run type.
        CapturedLog log;
        encodeRun::ffmpegRun(channel(file, Json::array(), "rtmp", "empty"), probeNode("/media/clip.ts"), log.logger(),
                             w.channels);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"FFmpeg Run"});
        // This uid is used nowhere else in the test, so an entry could only come from the call
        // above.
        EXPECT_FALSE(w.channels.contains("empty"));
    });
}

// An ffmpeg that can't be started is no error for the caller: the dispatch goes on to the next
// output and returns normally. The call is made without a catch, so a thrown error fails the test.
TEST(Dispatch, WithoutFfmpegEachOutputLogsOneErrorAndRegistersNothing) {
    inSandbox([] {
        EncodeWorld w(false);
        // PATH is pointed at this folder alone, so that an ffmpeg installed on the machine is not
        // found either.
        TempDir empty;
        ::setenv("PATH", empty.path().c_str(), 1);
        // The first output asks for dvr, so that the checks on dvrPids and on the channel's folder
        // below have something to rule out.
        auto config = channel({{"uri", udpUri}}, Json::array({fullOutput("hd", {{"dvr", true}}), fullOutput("sd")}));
        encodeRun::ffmpegRun(config, probeNode(udpUri), w.logger(), w.channels);
        auto lines = w.lines();
        std::vector<std::string> after;  // the line after each logged command
        // Written as i + 1 < size so that an empty log does not wrap around and the last line is
        // not read past its end. A command that were the last line would add nothing to the list,
        // and the comparison would fail.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].rfind("ffmpeg ", 0) == 0) after.push_back(lines[i + 1]);
        EXPECT_EQ(after, (std::vector<std::string>{"ERRO: FFmpeg Run Async", "ERRO: FFmpeg Run Async"}));
        // Nothing may be logged after the failure of the last output, such as the line of a
        // started child.
        EXPECT_EQ(lines.back(), "ERRO: FFmpeg Run Async");
        EXPECT_EQ(w.count("ERRO: FFmpeg Run Async"), 2);
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
        EXPECT_EQ(sharedState::state().threadsJoins.size(), 0u);
        EXPECT_EQ(w.channels.at("ch1")->pidList, Json::array());
        EXPECT_EQ(w.channels.at("ch1")->dvrPids, Json::array());
        EXPECT_FALSE(std::filesystem::exists(w.pathSRS + "/objs/nginx/html/ch1"));
    });
}

// The refused output stands between two good ones, which shows that the one before it keeps its
// child and the one after it is still started. The cases reach different runners by dropping the
// audio or the video rate.
TEST(Dispatch, ARefusedOutputRefusesOnlyItself) {
    inSandbox([] {
        EncodeWorld w;
        const Json file = {{"uri", "/media/clip.ts"}};
        const Json udp = {{"uri", udpUri}};
        // Merged into the default output, this changes the codec only; the words stay x264, so the
        // CPU is chosen.
        const Json hevc = {{"encode", {{"vcodec", "hevc"}}}};
        // No pid: the program alone selects the streams of a udp input.
        const Json badProgram = {{"vprogram", "x.y"}, {"aprogram", nullptr}};
        struct Case {
            const char* what;
            Json in0;
            Json middle;         // the extras of output "b", between "a" and "c"
            std::string reason;  // part of the refusal's line
        };
        const Case cases[] = {
            {"HEVC on the CPU", file, hevc, "asks the video codec 'hevc', which has no CPU encoder"},
            {"HEVC on the CPU, video only", file, {{"abitrate", 0}, {"encode", hevc["encode"]}}, "no video encoder"},
            {"a udp program that is no number", udp, badProgram, "program id 'x.y' is not a number"},
            {"the same, audio only",
             udp,
             {{"vbitrate", 0}, {"vprogram", "x.y"}, {"aprogram", nullptr}},
             "program id 'x.y'"},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            sharedState::state().pipes.clear();
            const std::string uid = "r" + std::to_string(n++);
            auto config =
                channel(c.in0, Json::array({fullOutput("a"), fullOutput("b", c.middle), fullOutput("c")}), "rtmp", uid);
            CapturedLog log;
            // Captures standard error just for the dispatch, because the reason is written there
            // and not to the log. The input node is made from the case's own uri, so that it fits
            // the record.
            const std::string standardError = standardErrorOf(
                [&] { encodeRun::ffmpegRun(config, probeNode(c.in0["uri"]), log.logger(), w.channels); });
            const auto children = ChannelWorld::childArgs();
            // Must be an ASSERT: the next lines index the list and would read past its end if a
            // child were missing.
            ASSERT_EQ(children.size(), 2u);
            EXPECT_EQ(children[0].back(), "rtmp://127.0.0.1:1915/" + uid + "/a");
            EXPECT_EQ(children[1].back(), "rtmp://127.0.0.1:1915/" + uid + "/c");
            EXPECT_EQ(w.channels.at(uid)->pidList.size(), 2u);
            // One line for the refused output, between the two started ones.
            std::vector<std::string> outcomes;
            // Reduces the log to one word or line per output, in order. The "UID: " lines hold
            // values that differ from run to run, so they become "started", while an error line is
            // kept whole to compare its full text.
            for (const auto& l : log.lines())
                if (l.rfind("UID: ", 0) == 0 || l.rfind("ERRO: FFmpeg Run Async", 0) == 0)
                    outcomes.push_back(l.substr(0, 5) == "UID: " ? "started" : l);
            ASSERT_EQ(outcomes.size(), 3u);
            EXPECT_EQ(outcomes[0], "started");
            EXPECT_EQ(outcomes[1], "ERRO: FFmpeg Run Async");
            EXPECT_EQ(outcomes[2], "started");
            // Its reason, on standard error only.
            const auto reasons = refusalReasons(standardError);
            ASSERT_EQ(reasons.size(), 1u) << standardError;
            EXPECT_NE(reasons[0].find(c.reason), std::string::npos) << reasons[0];
            // The log gets only the general error line; the reason must not appear in it.
            for (const auto& l : log.lines()) EXPECT_EQ(l.find(c.reason), std::string::npos) << l;
        }
    });
}

// Runs the whole channel start instead of the dispatch alone, to show that the steps after the
// dispatch still happen when one of three outputs was refused.
TEST(Dispatch, TheChannelStartEndsAsUsualAfterARefusedOutput) {
    inSandbox([] {
        // A real input for the probe, made before the stand-in ffmpeg comes
        // first on the path.
        TempDir media;
        const std::string clip = media / "clip.ts";
        makeClip(clip, 1);
        EncodeWorld w;
        Listener server(1915);  // the media server is up
        ASSERT_TRUE(server.ok());
        auto config = channel(
            {{"uri", clip}},
            Json::array({fullOutput("a"), fullOutput("b", {{"encode", {{"vcodec", "hevc"}}}}), fullOutput("c")}));
        transcoder::initFlow(config, "ch1", nullptr, 3, "transcoding", w.logger(), w.channels);
        auto entry = w.channels.at("ch1");
        // Two pids for three outputs, as "b" has no child. The check has to stop the test on
        // failure because both positions are read next.
        ASSERT_EQ(entry->pidList.size(), 2u);
        // The expected line is built from the entry, for example "Pids: [41, 42]", and must appear
        // exactly once, so the refused output leaves no gap or placeholder in it.
        EXPECT_EQ(w.count("Pids: [" + std::to_string(entry->pidList[0].get<long long>()) + ", " +
                          std::to_string(entry->pidList[1].get<long long>()) + "]"),
                  1);
        const auto lines = w.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("DICT: ", 0) == 0; }),
                  1);
        EXPECT_EQ(entry->settings, config);
        // fullOutput() sets no "out" on an output, so this value was written into the record
        // during the start. The loop includes "b": a refused output gets it too.
        for (const auto& output : (*config)["pipes"]) EXPECT_EQ(output["out"]["bitrate"], 100000) << output["name"];
    });
}
