// Option mapping of one output: every table row, the fallbacks, the kinds of
// the results and the exact log lines.
#include "pelk/vum/dak/sets/sets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using pelk::vum::dak::platform::Error;
using pelk::vum::dak::platform::Json;
using pelk::vum::dak::platform::makeRecord;
using pelk::vum::dak::platform::Record;
using pelk::vum::dak::platform::snapshot;
using pelk::vum::dak::platform::textForm;
using namespace pelk::vum::dak::sets;
using Lines = std::vector<std::string>;
using vumdak::test::CapturedLog;

// A key the case leaves out of the record (distinct from a JSON null).
const Json absent = Json::value_t::discarded;

// The kind and value of a result: 3.0, 3 and "3" all differ here, which the
// equality of Json values would not tell apart.
std::string kindAndValue(const Json& value) { return value.dump(); }

// A channel whose output 0 has `key` set to value in its <part> record
// (left out when absent), beside a second output and a one-entry `out` list.
Record channelWith(const char* part, const char* key, const Json& value) {
    Json section = Json::object();
    // A JSON null is not discarded, so it is stored as a real null. The cases rely on this
    // difference: setAudioCodec answers "copy" to a null codec but "aac" to a missing one.
    if (!value.is_discarded()) section[key] = value;
    // Both outputs get the same section while `out` has a single entry, so index 0 has a target to
    // store into, index 1 has options but no target, and index 2 has neither.
    Json channel = {{"uid", "c1"},
                    {"in", Json::array({{{"uri", "udp://239.1.1.1:5000"}}})},
                    {"out", Json::array({{{"type", "rtmp"}}})},
                    {"pipes", Json::array({{{"name", "o0"}, {part, section}}, {{"name", "o1"}, {part, section}}})}};
    return makeRecord(channel);
}

// ---------------------------------------------------------------- setMap --

TEST(setsMap, SchemeAndServiceIdTable) {
    struct Case {
        const char* uri;
        Json serviceID;
        // Two kinds of nothing must stay apart here: std::nullopt means no selector was returned,
        // while Json(nullptr) is a returned selector whose value is null.
        std::optional<Json> expected;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"udp://239.1.1.1:5000", "1", Json("1"), {"map: 1"}},
        {"udp://239.1.1.1:5000", 1, Json(1), {"map: 1"}},
        {"udp://239.1.1.1:5000", "", std::nullopt, {}},
        // a null program id is a value of its own, not the missing selector
        {"udp://239.1.1.1:5000", nullptr, Json(nullptr), {"map: None"}},
        {"udp", "7", Json("7"), {"map: 7"}},
        {"srt://10.0.0.1:9000", "", Json("a:0"), {"map: a:0"}},
        {"rtsp://cam/live", "5", Json("a:0"), {"map: a:0"}},
        {"UDP://239.1.1.1:5000", "1", Json("a:0"), {"map: a:0"}},
        {"/media/loop.ts", "", Json("a:0"), {"map: a:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " / " + c.serviceID.dump());
        CapturedLog log;
        auto record = makeRecord({{"in", Json::array({{{"uri", c.uri}}})}});
        auto result = setMap(record, c.serviceID, log.logger());
        // This has to be an ASSERT: it leaves the test on a mismatch, so the dereference of
        // c.expected below cannot hit an empty optional. It also means that the remaining rows are
        // not run after such a failure.
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (result) {
            EXPECT_EQ(kindAndValue(*result), kindAndValue(*c.expected));
        }
        // The row without a selector expects no line at all, so the "map:" line belongs to a
        // returned value, null included.
        EXPECT_EQ(log.lines(), c.lines);
    }
}

// Unlike the other mappings, setMap has no fallback for input it cannot read. No `in` list, an
// empty one, an entry without `uri`, and a `uri` that is a number or null all have to reach the
// caller as platform::Error.
TEST(setsMap, BadInputListFailsTowardsCallerWithoutLogging) {
    const std::vector<Json> records = {
        Json::object(),
        {{"in", Json::array()}},
        {{"in", Json::array({Json::object()})}},
        {{"in", Json::array({{{"uri", 5}}})}},
        {{"in", Json::array({{{"uri", nullptr}}})}},
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.dump());
        CapturedLog log;
        EXPECT_THROW(setMap(makeRecord(r), "1", log.logger()), Error);
        // The error must come before the "map:" line is written, so a log never shows a selector
        // that the caller did not get.
        EXPECT_TRUE(log.lines().empty());
    }
}

// -------------------------------------------------------------- setScale --

TEST(setsScale, AspectTable) {
    // The expected sides are integers and are compared as printed text, so a result of 1280.0 or
    // "1280" fails against 1280.
    struct Case {
        Json scale;
        long long w, h;
        Lines lines;
    };
    // Each fit mode reads one side and sets the other to -1, which is why the fit-height row
    // passes without any `vwidth`. The other sized modes need both. Sides convert as whole
    // numbers: " 720 " and "+720" give 720 and the number 719.9 is cut to 719, but the texts
    // "1280.0" and "720p" do not convert. An empty or null aspect works like "stretch", while a
    // single blank or a different letter case names no row and gives 0 by 0.
    const std::vector<Case> cases = {
        {{{"vaspect", "fit-height"}, {"vheight", "720"}},
         -1,
         720,
         {"Scale Aspect: fit-height", "Width: -1", "Height: 720"}},
        {{{"vaspect", "fit-width"}, {"vwidth", 1280}},
         1280,
         -1,
         {"Scale Aspect: fit-width", "Width: 1280", "Height: -1"}},
        {{{"vaspect", "match-source"}}, 0, 0, {"Scale Aspect: match-source", "Width: 0", "Height: 0"}},
        {{{"vaspect", "stretch"}, {"vwidth", 1280}, {"vheight", 720}},
         1280,
         720,
         {"Scale Aspect: stretch", "Width: 1280", "Height: 720"}},
        {{{"vaspect", "crop"}, {"vwidth", "1280"}, {"vheight", " 720 "}},
         1280,
         720,
         {"Scale Aspect: crop", "Width: 1280", "Height: 720"}},
        {{{"vaspect", "auto"}, {"vwidth", 1280}, {"vheight", 720}},
         1280,
         720,
         {"Scale Aspect: auto", "Width: 1280", "Height: 720"}},
        {{{"vaspect", ""}, {"vwidth", 1280}, {"vheight", 720}},
         1280,
         720,
         {"Scale Aspect: ", "Width: 1280", "Height: 720"}},
        {{{"vaspect", nullptr}, {"vwidth", 1280}, {"vheight", 720}},
         1280,
         720,
         {"Scale Aspect: None", "Width: 1280", "Height: 720"}},
        {{{"vaspect", "stretch"}, {"vwidth", 719.9}, {"vheight", "+720"}},
         719,
         720,
         {"Scale Aspect: stretch", "Width: 719", "Height: 720"}},
        // words that name no row
        {{{"vaspect", " "}, {"vwidth", 1280}, {"vheight", 720}}, 0, 0, {"Scale Aspect:  ", "Width: 0", "Height: 0"}},
        {{{"vaspect", "Fit-height"}, {"vheight", 720}}, 0, 0, {"Scale Aspect: Fit-height", "Width: 0", "Height: 0"}},
        {{{"vaspect", 1}, {"vwidth", 1280}, {"vheight", 720}}, 0, 0, {"Scale Aspect: 1", "Width: 0", "Height: 0"}},
        // a side that does not convert drops the whole pair, width included
        {{{"vaspect", "stretch"}, {"vwidth", 1280}, {"vheight", "720p"}},
         0,
         0,
         {"Scale Aspect: stretch", "Width: 0", "Height: 0"}},
        {{{"vaspect", "stretch"}, {"vwidth", 1280}}, 0, 0, {"Scale Aspect: stretch", "Width: 0", "Height: 0"}},
        {{{"vaspect", "stretch"}, {"vwidth", "1280.0"}, {"vheight", 720}},
         0,
         0,
         {"Scale Aspect: stretch", "Width: 0", "Height: 0"}},
        {{{"vaspect", "auto"}, {"vwidth", nullptr}, {"vheight", 720}},
         0,
         0,
         {"Scale Aspect: auto", "Width: 0", "Height: 0"}},
        {{{"vaspect", "fit-width"}, {"vwidth", ""}}, 0, 0, {"Scale Aspect: fit-width", "Width: 0", "Height: 0"}},
        {{{"vaspect", "fit-height"}, {"vheight", Json::array({720})}},
         0,
         0,
         {"Scale Aspect: fit-height", "Width: 0", "Height: 0"}},
        // no aspect at all: no input line
        {{{"vwidth", 1280}, {"vheight", 720}}, 0, 0, {"Width: 0", "Height: 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale.dump());
        CapturedLog log;
        // The record holds nothing but `pipes`, so this also shows that setScale needs neither
        // `in` nor `out`.
        auto record = makeRecord({{"pipes", Json::array({{{"scale", c.scale}}})}});
        auto size = setScale(record, 0, log.logger());
        EXPECT_EQ(kindAndValue(size.w), std::to_string(c.w));
        EXPECT_EQ(kindAndValue(size.h), std::to_string(c.h));
        // The whole list is compared, so the order counts too: aspect first, then width, then
        // height. The last row has no aspect line because there was no aspect to print.
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(setsScale, MissingOutputOrScaleRecordGivesNoScaling) {
    // This record is valid on purpose. In the second case it sits at output 0 while output 1 is
    // asked for, so a lookup that slipped to another output would return 1280 by 720 instead of 0
    // by 0.
    const Json good = {{"scale", {{"vaspect", "stretch"}, {"vwidth", 1280}, {"vheight", 720}}}};
    struct Case {
        Json record;
        std::size_t index;
    };
    const std::vector<Case> cases = {
        {{{"pipes", Json::array({Json::object()})}}, 0},
        {{{"pipes", Json::array({good})}}, 1},
        {Json::object(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        CapturedLog log;
        auto size = setScale(makeRecord(c.record), c.index, log.logger());
        EXPECT_EQ(kindAndValue(size.w), "0");
        EXPECT_EQ(kindAndValue(size.h), "0");
        // The two size lines are written even when nothing could be read. What is missing is the
        // "Scale Aspect" line, which needs a value to show.
        EXPECT_EQ(log.lines(), (Lines{"Width: 0", "Height: 0"}));
    }
}

// --------------------------------------------------------- setAudioCodec --

TEST(setsAudioCodec, CodecTableAndCopyIntoOutputTarget) {
    struct Case {
        Json acodec;
        const char* codec;
        const char* profile;
        // The log shows the text form of the option, not its JSON form: null reads None, the
        // number 2 reads 2, and a string inside an array gets single quotes.
        const char* inputText;
    };
    // Matching is exact, and a value that names no row becomes low-complexity AAC. "MP4A.40.2"
    // therefore gets the expected pair through the fallback and not through its row; "Passthru"
    // shows the difference, as it ends as "aac" and not as "copy". Null, the empty text and a
    // single blank do have rows of their own and mean copy.
    const std::vector<Case> cases = {
        {"mp4a.40.2", "aac", "aac_low", "mp4a.40.2"},
        {"mp4a.67", "aac", "mpeg2_aac_low", "mp4a.67"},
        {"mp4a.40.4", "aac", "aac_ltp", "mp4a.40.4"},
        {"mp4a.40.1", "aac", "aac_main", "mp4a.40.1"},
        {"mp4a.40.5", "libfdk_aac", "aac_he", "mp4a.40.5"},
        {"mp4a.40.29", "libfdk_aac", "aac_he_v2", "mp4a.40.29"},
        {"mp4a.40.34", "libmp3lame", "", "mp4a.40.34"},
        {"passthru", "copy", "", "passthru"},
        {nullptr, "copy", "", "None"},
        {"", "copy", "", ""},
        {" ", "copy", "", " "},
        {"MP4A.40.2", "aac", "aac_low", "MP4A.40.2"},
        {"opus", "aac", "aac_low", "opus"},
        {"Passthru", "aac", "aac_low", "Passthru"},
        {2, "aac", "aac_low", "2"},
        {Json::array({"mp4a.40.34"}), "aac", "aac_low", "['mp4a.40.34']"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acodec.dump());
        CapturedLog log;
        auto record = channelWith("encode", "acodec", c.acodec);
        auto result = setAudioCodec(record, 0, log.logger());
        // Wrapping the expected text in Json before dumping adds the quotes, so the result has to
        // be a JSON string and not merely print the same.
        EXPECT_EQ(kindAndValue(result.codec), Json(c.codec).dump());
        EXPECT_EQ(kindAndValue(result.profile), Json(c.profile).dump());
        EXPECT_EQ(log.lines(),
                  (Lines{std::string("Input Audio Codec: ") + c.inputText, std::string("Audio Codec: ") + c.codec}));
        // the same value, of the same kind, lands in the output target
        EXPECT_EQ(kindAndValue(snapshot(record)["out"][0]["acodec"]), c.acodec.dump());
    }
}

// Storing the codec in `out` and choosing the codec are separate steps. Output 1 has no `out`
// entry to store into, and that failed store must not push the result to the fallback: "passthru"
// has to stay "copy" and not turn into "aac".
TEST(setsAudioCodec, LaterOutputKeepsItsOwnCodecWhenOutListHasOneEntry) {
    // A channel usually has one `out` entry for all its outputs; the second
    // output must still get the codec it asks for, not the default.
    for (const char* acodec : {"passthru", "mp4a.40.34", "mp4a.40.1"}) {
        SCOPED_TRACE(acodec);
        CapturedLog log;
        auto record = channelWith("encode", "acodec", acodec);
        const Json outBefore = snapshot(record)["out"];
        auto result = setAudioCodec(record, 1, log.logger());
        // The reference comes from output 0 of a fresh record with a log of its own, so neither
        // its store nor its lines mix with what is checked below. The temporary log lives until
        // the end of this statement, long enough for the call.
        auto expected = setAudioCodec(channelWith("encode", "acodec", acodec), 0, CapturedLog().logger());
        EXPECT_EQ(kindAndValue(result.codec), kindAndValue(expected.codec));
        EXPECT_EQ(kindAndValue(result.profile), kindAndValue(expected.profile));
        EXPECT_EQ(log.lines(),
                  (Lines{std::string("Input Audio Codec: ") + acodec, "Audio Codec: " + textForm(expected.codec)}));
        EXPECT_EQ(snapshot(record)["out"], outBefore);  // nothing stored, no entry added
    }
}

TEST(setsAudioCodec, StoreIsSkippedWhenTargetCannotTakeIt) {
    // Four targets that cannot take the value: no `out` key, an entry that is a string and not an
    // object, an `out` that is an object and not a list, and an empty list.
    const std::vector<Json> outLists = {absent, Json::array({"rtmp"}), Json::object(), Json::array()};
    for (const auto& out : outLists) {
        SCOPED_TRACE(out.dump());
        CapturedLog log;
        Json channel = snapshot(channelWith("encode", "acodec", "passthru"));
        // The key has to be erased for the first case. Assigning the discarded value would leave
        // an `out` key in the channel, which is a different case from having none.
        if (out.is_discarded())
            channel.erase("out");
        else
            channel["out"] = out;
        auto record = makeRecord(channel);
        auto result = setAudioCodec(record, 0, log.logger());
        EXPECT_EQ(kindAndValue(result.codec), "\"copy\"");
        EXPECT_EQ(kindAndValue(result.profile), "\"\"");
        EXPECT_EQ(log.lines(), (Lines{"Input Audio Codec: passthru", "Audio Codec: copy"}));
        // Comparing the whole record catches side effects that a look at `out` alone could miss,
        // such as a list created just to hold the codec.
        EXPECT_EQ(snapshot(record), channel);  // no `out` list made, nothing replaced
    }
}

TEST(setsAudioCodec, StoreReplacesAnEarlierValue) {
    auto record = channelWith("encode", "acodec", "mp4a.40.2");
    // An old value is planted first so that the store has something to replace. It names no codec
    // row, so it could not be mistaken for the value from `encode`.
    pelk::vum::dak::platform::locked([&] { (*record)["out"][0]["acodec"] = "old"; });
    CapturedLog log;
    setAudioCodec(record, 0, log.logger());
    // The full entry is compared: the new codec takes the place of "old", and the neighbouring
    // "type" must survive the store.
    EXPECT_EQ(snapshot(record)["out"][0], (Json{{"type", "rtmp"}, {"acodec", "mp4a.40.2"}}));
}

// A codec that cannot be read is not the same as a null one. Null means copy and is stored; a
// missing key, section or output gives aac with aac_low and leaves `out` as it was.
TEST(setsAudioCodec, UnreadableCodecFallsBackToAacLowAndStoresNothing) {
    struct Case {
        Record record;
        std::size_t index;
    };
    // The last case has an object in `out` ready to take a value but no `pipes` to read from, so
    // it shows that nothing is stored, not even a null or the default, when the read fails.
    const std::vector<Case> cases = {
        {channelWith("encode", "acodec", absent), 0},
        {channelWith("decode", "acodec", "passthru"), 0},  // no encode record
        {channelWith("encode", "acodec", "passthru"), 2},  // index beyond the outputs
        {makeRecord({{"out", Json::array({Json::object()})}}), 0},
    };
    for (const auto& c : cases) {
        const Json before = snapshot(c.record);
        SCOPED_TRACE(before.dump());
        CapturedLog log;
        auto result = setAudioCodec(c.record, c.index, log.logger());
        EXPECT_EQ(kindAndValue(result.codec), "\"aac\"");
        EXPECT_EQ(kindAndValue(result.profile), "\"aac_low\"");
        // There is no "Input Audio Codec" line because no input was read; the line for the chosen
        // codec is still due.
        EXPECT_EQ(log.lines(), (Lines{"Audio Codec: aac"}));
        EXPECT_EQ(snapshot(c.record), before);
    }
}

// ------------------------------------------------------- setAudioQuality --

TEST(setsAudioQuality, RateControlLetter) {
    struct Case {
        Json aquality;
        const char* letter;
        Lines lines;
    };
    // The letter becomes part of an option name: sets_encode_test joins it to "-b:a" or "-q:a".
    // Just the exact text "vbr" gives "q"; "VBR" and " vbr" fall back to "b" like any unknown
    // word. The operation logs its input but not its result, so the absent row expects no lines.
    const std::vector<Case> cases = {
        {"cbr", "b", {"Input Audio Quality: cbr"}},
        {"vbr", "q", {"Input Audio Quality: vbr"}},
        {"VBR", "b", {"Input Audio Quality: VBR"}},
        {"abr", "b", {"Input Audio Quality: abr"}},
        {nullptr, "b", {"Input Audio Quality: None"}},
        {" vbr", "b", {"Input Audio Quality:  vbr"}},
        {absent, "b", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aquality.dump());
        CapturedLog log;
        auto letter = setAudioQuality(channelWith("encode", "aquality", c.aquality), 0, log.logger());
        EXPECT_EQ(kindAndValue(letter), Json(c.letter).dump());
        EXPECT_EQ(log.lines(), c.lines);
    }
    // A record with no `pipes` at all must also end at "b" and not throw.
    CapturedLog log;
    EXPECT_EQ(setAudioQuality(makeRecord(), 0, log.logger()), "b");
}

// --------------------------------------------------------- setVideoCodec --

struct VideoCase {
    Json vcodec;
    VideoCodec cpu;
    VideoCodec gpu;
};

// The kinds differ by engine and are part of the contract: the CPU encoder takes a profile name
// and a decimal level, the GPU one takes integers for both.
const VideoCodec cpuDefault{"libx264", "main", 3.1};
const VideoCodec gpuDefault{"h264_nvenc", 1, 0};
// Three empty texts stand for "no encoder". The mapping gives them for HEVC on the CPU and for any
// engine word other than "CPU" and "GPU".
const VideoCodec none{"", "", ""};

// Prints all three fields with their kinds, so cpuDefault becomes "libx264" "main" 3.1 with the
// quotes kept. A level of 5 and one of 5.0 therefore compare as different.
std::string kindsOf(const VideoCodec& v) {
    return kindAndValue(v.codec) + " " + kindAndValue(v.profile) + " " + kindAndValue(v.level);
}

TEST(setsVideoCodec, IdentifierTableOnBothEngines) {
    // In the avc1 rows the last two hex digits are the level times ten: in "avc1.4d401f", 1f is
    // 31, giving 3.1 on the CPU and 31 on the GPU. In the hev1 rows the number after L is passed
    // on as it is, so L120 gives 120. This is a fixed table and not a parser: L93 has the same
    // form but no row, and so falls back to the H.264 default.
    const std::vector<VideoCase> cases = {
        {"avc1.42e01e", {"libx264", "baseline", 3.0}, {"h264_nvenc", 0, 30}},
        {"avc1.42e01f", {"libx264", "baseline", 3.1}, {"h264_nvenc", 0, 31}},
        {"avc1.4d401f", {"libx264", "main", 3.1}, {"h264_nvenc", 1, 31}},
        {"avc1.4d4028", {"libx264", "main", 4.0}, {"h264_nvenc", 1, 40}},
        {"avc1.640028", {"libx264", "high", 4.0}, {"h264_nvenc", 2, 40}},
        {"avc1.640029", {"libx264", "high", 4.1}, {"h264_nvenc", 2, 41}},
        {"avc1.64002a", {"libx264", "high", 4.2}, {"h264_nvenc", 2, 42}},
        {"avc1.640032", {"libx264", "high", 5}, {"h264_nvenc", 2, 50}},
        {"avc1.640033", {"libx264", "high", 5.1}, {"h264_nvenc", 2, 51}},
        {"auto", cpuDefault, gpuDefault},
        {"hevc", none, {"hevc_nvenc", 0, 0}},
        {"hev1.1.6.L120.B0", none, {"hevc_nvenc", 0, 120}},
        {"hev1.1.6.L123.B0", none, {"hevc_nvenc", 0, 123}},
        {"hev1.1.6.L150.B0", none, {"hevc_nvenc", 0, 150}},
        {"hev1.1.6.L153.B0", none, {"hevc_nvenc", 0, 153}},
        {"hev1.1.6.L156.B0", none, {"hevc_nvenc", 0, 156}},
        {"hev1.1.6.L180.B0", none, {"hevc_nvenc", 0, 180}},
        {"hev1.1.6.L183.B0", none, {"hevc_nvenc", 0, 183}},
        {"hev1.1.6.L186.B0", none, {"hevc_nvenc", 0, 186}},
        // everything no row names takes the engine's default
        {nullptr, cpuDefault, gpuDefault},
        {"", cpuDefault, gpuDefault},
        {" ", cpuDefault, gpuDefault},
        {"passthru", cpuDefault, gpuDefault},
        {"h264", cpuDefault, gpuDefault},
        {"AVC1.42E01E", cpuDefault, gpuDefault},
        {"HEVC", cpuDefault, gpuDefault},
        {"hev1.1.6.L93.B0", cpuDefault, gpuDefault},
        {264, cpuDefault, gpuDefault},
        {Json::object(), cpuDefault, gpuDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vcodec.dump());
        const std::string input = "Input Video Codec: " + textForm(c.vcodec);
        // Each identifier runs on both engines with a new log, since the exact list of lines is
        // checked and lines from the first engine would spoil the second.
        for (const auto& [engine, expected] : {std::pair{"CPU", c.cpu}, std::pair{"GPU", c.gpu}}) {
            SCOPED_TRACE(engine);
            CapturedLog log;
            auto result = setVideoCodec(channelWith("encode", "vcodec", c.vcodec), 0, engine, log.logger());
            EXPECT_EQ(kindsOf(result), kindsOf(expected));
            EXPECT_EQ(log.lines(), (Lines{input, "Video Codec: " + textForm(expected.codec)}));
        }
    }
}

TEST(setsVideoCodec, CpuLevelTexts) {
    // libx264 reads the level as written: one decimal, except the plain 5
    const std::vector<std::pair<const char*, const char*>> levels = {
        {"avc1.42e01e", "3.0"}, {"avc1.4d4028", "4.0"}, {"avc1.64002a", "4.2"},
        {"avc1.640032", "5"},   {"avc1.640033", "5.1"}, {"auto", "3.1"},
    };
    for (const auto& [vcodec, text] : levels) {
        CapturedLog log;
        EXPECT_EQ(textForm(setVideoCodec(channelWith("encode", "vcodec", vcodec), 0, "CPU", log.logger()).level), text)
            << vcodec;
    }
}

TEST(setsVideoCodec, OtherEngineWordsGiveThreeEmptyTexts) {
    // Engine words are matched exactly, so a different case, a leading blank, null or a number all
    // count as unknown. The result is then empty even for a codec that has a row, and without an
    // error, unlike setVideoPreset.
    for (const Json& engine : {Json("cpu"), Json("Gpu"), Json("x264"), Json(" CPU"), Json(nullptr), Json(1)}) {
        for (const Json& vcodec : {Json("avc1.640033"), Json("hevc"), Json("auto"), Json(nullptr), absent}) {
            SCOPED_TRACE(engine.dump() + " / " + vcodec.dump());
            CapturedLog log;
            auto result = setVideoCodec(channelWith("encode", "vcodec", vcodec), 0, engine, log.logger());
            EXPECT_EQ(kindsOf(result), kindsOf(none));
            Lines lines;
            // The input line depends on the codec being readable and not on the engine, so it
            // appears for null but not for an absent key.
            if (!vcodec.is_discarded()) lines.push_back("Input Video Codec: " + textForm(vcodec));
            lines.push_back("Video Codec: ");
            EXPECT_EQ(log.lines(), lines);
        }
    }
}

TEST(setsVideoCodec, UnreadableCodecGivesEngineDefaultWithoutInputLine) {
    // The second record puts "hevc" under `decode`. If that section were read, the GPU result
    // would be hevc_nvenc and not the H.264 default, so the case shows that `encode` is the one
    // consulted.
    for (const Record& record : {channelWith("encode", "vcodec", absent), channelWith("decode", "vcodec", "hevc"),
                                 makeRecord({{"pipes", Json::array()}}), makeRecord()}) {
        SCOPED_TRACE(snapshot(record).dump());
        for (const auto& [engine, expected] : {std::pair{"CPU", cpuDefault}, std::pair{"GPU", gpuDefault}}) {
            CapturedLog log;
            EXPECT_EQ(kindsOf(setVideoCodec(record, 0, engine, log.logger())), kindsOf(expected));
            EXPECT_EQ(log.lines(), (Lines{"Video Codec: " + textForm(expected.codec)}));
        }
    }
}

// -------------------------------------------------------- setVideoPreset --

TEST(setsVideoPreset, CpuPresetNames) {
    std::vector<std::pair<Json, const char*>> cases;
    for (const char* name :
         {"veryslow", "slower", "slow", "medium", "fast", "faster", "veryfast", "superfast", "ultrafast"})
        cases.emplace_back(name, name);
    // "hq" is a valid word on the GPU and "Fast" differs from a known name by case alone; on the
    // CPU both must end at "medium" like any other unknown value.
    for (const Json& other : {Json("auto"), Json(""), Json(" "), Json(nullptr), Json("hq"), Json("Fast"), Json(3)})
        cases.emplace_back(other, "medium");
    for (const auto& [vmode, preset] : cases) {
        SCOPED_TRACE(vmode.dump());
        CapturedLog log;
        auto result = setVideoPreset(channelWith("encode", "vmode", vmode), 0, "CPU", log.logger());
        EXPECT_EQ(kindAndValue(result), Json(preset).dump());
        EXPECT_EQ(log.lines(), (Lines{"Input Video Preset: " + textForm(vmode), std::string("Preset: ") + preset}));
    }
}

TEST(setsVideoPreset, GpuPresetNumbers) {
    // The GPU has its own word list, and the result is an integer. "slow", "medium" and "fast"
    // exist on both engines, but CPU names such as "veryslow" and "faster" have no number here and
    // give 0, the same as "auto".
    const std::vector<std::pair<Json, int>> cases = {
        {"slow", 1},  {"medium", 2}, {"fast", 3},      {"hp", 4},          {"hq", 5},       {"bd", 6},     {"ll", 7},
        {"llhq", 8},  {"llhp", 9},   {"lossless", 10}, {"losslesshp", 11}, {"veryslow", 0}, {"faster", 0}, {"auto", 0},
        {nullptr, 0}, {"HQ", 0},     {"", 0},
    };
    for (const auto& [vmode, preset] : cases) {
        SCOPED_TRACE(vmode.dump());
        CapturedLog log;
        auto result = setVideoPreset(channelWith("encode", "vmode", vmode), 0, "GPU", log.logger());
        EXPECT_EQ(kindAndValue(result), std::to_string(preset));
        EXPECT_EQ(log.lines(), (Lines{"Input Video Preset: " + textForm(vmode), "Preset: " + std::to_string(preset)}));
    }
}

TEST(setsVideoPreset, UnreadablePresetGivesEngineDefault) {
    // `decode`.`vmode` is the deinterlace mode, never the encoder preset
    for (const Record& record : {channelWith("encode", "vmode", absent), channelWith("decode", "vmode", "fast")}) {
        CapturedLog cpuLog, gpuLog;
        EXPECT_EQ(kindAndValue(setVideoPreset(record, 0, "CPU", cpuLog.logger())), "\"medium\"");
        EXPECT_EQ(cpuLog.lines(), (Lines{"Preset: medium"}));
        EXPECT_EQ(kindAndValue(setVideoPreset(record, 0, "GPU", gpuLog.logger())), "0");
        EXPECT_EQ(gpuLog.lines(), (Lines{"Preset: 0"}));
    }
}

TEST(setsVideoPreset, OtherEngineWordFailsAfterInputLine) {
    // Here an unknown engine is an error, while setVideoCodec and setVideoQuality answer it with
    // empty texts. A caller that passes a wrong engine word is therefore stopped at the preset.
    for (const Json& engine : {Json("x264"), Json("cpu"), Json(nullptr)}) {
        SCOPED_TRACE(engine.dump());
        CapturedLog log;
        EXPECT_THROW(setVideoPreset(channelWith("encode", "vmode", "fast"), 0, engine, log.logger()), Error);
        // The input is logged before the engine is looked at, so the line remains although the
        // call throws, and no "Preset:" line follows it.
        EXPECT_EQ(log.lines(), (Lines{"Input Video Preset: fast"}));
        CapturedLog missingLog;
        EXPECT_THROW(setVideoPreset(channelWith("encode", "vmode", absent), 0, engine, missingLog.logger()), Error);
        EXPECT_TRUE(missingLog.lines().empty());
    }
}

// ------------------------------------------------------- setVideoQuality --

TEST(setsVideoQuality, EngineTable) {
    struct Case {
        const char* engine;
        Json vquality;
        Json expected;
    };
    // The CPU wants a whole number and falls back to 23: the number 22.7 is cut to 22, but the
    // text "22.5" does not convert and gives 23. The GPU wants a rate-control word and falls back
    // to 2, so the number 23 gives 2 there. "cbr" is also 2, which means the "CBR" row cannot tell
    // a match from the fallback. Any other engine gives an empty text, even for a value valid
    // elsewhere.
    const std::vector<Case> cases = {
        {"CPU", 28, 28},       {"CPU", "28", 28},
        {"CPU", " -3 ", -3},   {"CPU", 22.7, 22},
        {"CPU", "cbr", 23},    {"CPU", "", 23},
        {"CPU", nullptr, 23},  {"CPU", "22.5", 23},
        {"CPU", "28k", 23},    {"CPU", Json::array({28}), 23},
        {"GPU", "constqp", 0}, {"GPU", "vbr", 1},
        {"GPU", "cbr", 2},     {"GPU", "cbr_ld_hq", 8},
        {"GPU", "cbr_hq", 16}, {"GPU", "vbr_hq", 32},
        {"GPU", "CBR", 2},     {"GPU", 23, 2},
        {"GPU", nullptr, 2},   {"x264", "vbr_hq", ""},
        {"cpu", 28, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " / " + c.vquality.dump());
        CapturedLog log;
        auto result = setVideoQuality(channelWith("encode", "vquality", c.vquality), 0, c.engine, log.logger());
        EXPECT_EQ(kindAndValue(result), kindAndValue(c.expected));
        // Just the input is logged; unlike the codec and preset mappings, this one writes no line
        // for its result.
        EXPECT_EQ(log.lines(), (Lines{"Input Video Quality: " + textForm(c.vquality)}));
    }
}

TEST(setsVideoQuality, MissingQualityGivesEngineDefaultSilently) {
    // With no input to print and no result line, the default arrives with an empty log. The engine
    // still decides its value and kind: an integer for the two known ones, a text for the other.
    const std::vector<std::pair<const char*, Json>> cases = {{"CPU", 23}, {"GPU", 2}, {"x264", ""}};
    for (const auto& [engine, expected] : cases) {
        for (const Record& record : {channelWith("encode", "vquality", absent), makeRecord()}) {
            CapturedLog log;
            EXPECT_EQ(kindAndValue(setVideoQuality(record, 0, engine, log.logger())), kindAndValue(expected)) << engine;
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// Only the audio codec writes into the settings record.
TEST(setsRecord, ReadingOperationsLeaveTheRecordUnchanged) {
    Json channel = snapshot(channelWith("encode", "vcodec", "avc1.640033"));
    // The merge keeps the `vcodec` set above. Every option gets a usable value so that the calls
    // below go through their normal reading path and not just through the fallbacks.
    channel["pipes"][0]["encode"].update({{"vmode", "fast"}, {"vquality", 23}, {"aquality", "vbr"}});
    channel["pipes"][0]["scale"] = {{"vaspect", "stretch"}, {"vwidth", 1280}, {"vheight", 720}};
    auto record = makeRecord(channel);
    CapturedLog log;
    setMap(record, "1", log.logger());
    setScale(record, 0, log.logger());
    setAudioQuality(record, 0, log.logger());
    // Both engines are run because they take different branches over the same options; "fast", for
    // example, is a name on the CPU and 3 on the GPU.
    for (const char* engine : {"CPU", "GPU"}) {
        setVideoCodec(record, 0, engine, log.logger());
        setVideoPreset(record, 0, engine, log.logger());
        setVideoQuality(record, 0, engine, log.logger());
    }
    // setAudioCodec is left out of the calls above because it would add `acodec` to the `out`
    // entry and make this comparison of the whole record fail.
    EXPECT_EQ(snapshot(record), channel);
}

}  // namespace
