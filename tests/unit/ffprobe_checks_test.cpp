// The resolution, run-type and interlace checks over real inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pelk/vum/dak/ffprobe/ffprobe.hpp"
#include "platform/identifiers.hpp"
#include "support.hpp"

namespace f = pelk::vum::dak::ffprobe;
namespace s = pelk::vum::dak::sharedState;
namespace p = pelk::vum::dak::platform;
using p::Json;
using vumdak::test::CapturedLog;
using vumdak::test::TempDir;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Small inputs, made once for the whole program.
struct Media {
    TempDir dir;
    std::string progressive = dir / "progressive.ts";  // H.264 640x360 with audio
    std::string pal = dir / "pal.ts";                  // MPEG-2 720x576, top field first
    std::string audio = dir / "audio.ts";              // audio only
    std::string clip = dir / "clip.mp4";
    std::string twoPoints = dir / "a.b.mp4";  // the piece after the first point is "b"
    std::string capitals = dir / "clip.MP4";
    Media() {
        const std::string common = "ffmpeg -hide_banner -loglevel error -y ";
        const std::string sine = " -f lavfi -i sine=f=440 ";
        for (const std::string& cmd : {
                 common + "-f lavfi -i testsrc=size=640x360:rate=25" + sine +
                     "-t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " + progressive,
                 // Fields of two different instants woven into each frame.
                 common +
                     "-f lavfi -i testsrc=size=720x576:rate=50 -t 4 -vf interlace=scan=tff -c:v mpeg2video "
                     "-b:v 4M -flags +ilme+ildct -top 1 " +
                     pal,
                 common + sine + "-t 2 -c:a aac " + audio,
                 common + "-f lavfi -i testsrc=size=320x240:rate=25" + sine +
                     "-t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " + clip,
             })
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make " + cmd);
        fs::copy_file(clip, twoPoints);
        fs::copy_file(clip, capitals);
    }
};

// A stream list in the form the log shows it.
std::string entriesText(const Json& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + p::tupleForm(list[i]);
    return out + "]";
}

Media& media() {
    static Media m;
    return m;
}

class ffprobeChecks : public ::testing::Test {
protected:
    void SetUp() override {
        media();
        fs::create_directory(work / "probes");
        p::locked([] {
            s::state().fifoSize = 1000000;
            s::state().localAddr = "127.0.0.1";
        });
    }
    p::Record channel(const std::string& uid, const std::string& uri, Json pipes = Json::array(),
                      std::string packetizer = "sib") {
        return p::makeRecord(Json{{"uid", uid},
                                  {"packetizer", packetizer},
                                  {"in", Json::array({{{"uri", uri}}})},
                                  {"pipes", std::move(pipes)}});
    }
    TempDir work;
    vumdak::test::ScopedCwd cwd{work.path()};
    CapturedLog log;
    s::Channels channels{[] { return std::make_shared<s::ChannelEntry>(); }};
};

}  // namespace

TEST_F(ffprobeChecks, ResolutionOfProbedInputs) {
    f::generateProbe(channel("pal", media().pal), "ffprobepal.json", "127.0.0.1", log.logger(), channels);
    f::generateProbe(channel("small", media().progressive), "ffprobesmall.json", "127.0.0.1", log.logger(), channels);
    // The prober gives MPEG-2 a coded size of 0x0: the picture size counts.
    Json report = Json::parse(vumdak::test::readFile("probes/ffprobepal.json"));
    EXPECT_EQ(report["streams"][0]["coded_width"], 0);

    CapturedLog pal;
    EXPECT_EQ(f::checkResolution("pal", pal.logger()), "nonRegular");
    EXPECT_EQ(pal.lines(), (Lines{"Check Resolution: UID = pal", "Width: 720", "Height: 576"}));
    CapturedLog small;
    EXPECT_EQ(f::checkResolution("small", small.logger()), "regular");
    EXPECT_EQ(small.lines(), (Lines{"Check Resolution: UID = small"}));
}

TEST_F(ffprobeChecks, ResolutionRules) {
    auto video = [](Json w, Json h, Json extra = Json::object()) {
        Json s = {{"codec_type", "video"}, {"coded_width", w}, {"coded_height", h}};
        s.update(extra);
        return s;
    };
    struct Case {
        std::string name;
        std::string report;  // "" and missing are told apart by `write`
        bool write;
        std::string result;
        Lines lines;  // after the first line
    };
    const Json audio = {{"codec_type", "audio"}};
    const Case cases[] = {
        {"usual sizes",
         Json{{"streams", {video(1920, 1080), video(1280, 720), video(640, 360)}}}.dump(),
         true,
         "regular",
         {}},
        {"one usual side is enough",
         Json{{"streams", {video(1440, 1080), video(1920, 800)}}}.dump(),
         true,
         "regular",
         {}},
        {"only the unusual stream logs",
         Json{{"streams", {audio, video(720, 576), video(1280, 720)}}}.dump(),
         true,
         "nonRegular",
         {"Width: 720", "Height: 576"}},
        {"audio only", Json{{"streams", {audio}}}.dump(), true, "regular", {}},
        {"0x0 with a usual picture size",
         Json{{"streams", {video(0, 0, {{"width", 1280}, {"height", 720}})}}}.dump(),
         true,
         "regular",
         {}},
        {"0x0 without a picture size",
         Json{{"streams", {video(0, 0)}}}.dump(),
         true,
         "nonRegular",
         {"Width: 0", "Height: 0"}},
        {"a failure keeps what was found",
         Json{{"streams", {video(720, 576), Json{{"index", 1}}}}}.dump(),
         true,
         "nonRegular",
         {"Width: 720", "Height: 576", "ERRO: Check Resolution."}},
        {"empty report", "", true, "regular", {"ERRO: Check Resolution."}},
        {"no report", "", false, "regular", {"ERRO: Check Resolution."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("probes/ffprobeq1.json");
        if (c.write) vumdak::test::writeFile("probes/ffprobeq1.json", c.report);
        CapturedLog log;
        EXPECT_EQ(f::checkResolution("q1", log.logger()), c.result);
        Lines expected{"Check Resolution: UID = q1"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(log.lines(), expected);
    }
    // A uid that would name a file outside "probes" is refused after the first line.
    CapturedLog unsafe;
    EXPECT_THROW(f::checkResolution("../../etc/passwd", unsafe.logger()), p::InvalidIdentifier);
    EXPECT_EQ(unsafe.lines(), (Lines{"Check Resolution: UID = ../../etc/passwd"}));
    // A uid that is no text names no report: one more failure of the check.
    CapturedLog number;
    EXPECT_EQ(f::checkResolution(7, number.logger()), "regular");
    EXPECT_EQ(number.lines(), (Lines{"Check Resolution: UID = 7", "ERRO: Check Resolution."}));
}

TEST_F(ffprobeChecks, ModeFromTheInputAndTheOutputs) {
    // A loaded machine may take longer than the service's bound to probe these
    // short files; a probe cut short finds no video and tells nothing.
    constexpr std::chrono::seconds limit{600};
    const Json passthru = {{"encode", {{"vcodec", "passthru"}}}};
    const Json encoded = {{"encode", {{"vcodec", "avc1.64001f"}}}};
    const Json nullCodec = {{"encode", {{"vcodec", nullptr}}}};
    const Json noEncode = {{"name", "hd"}};
    struct Case {
        std::string name, uri;
        Json pipes;
        std::string mode;
    };
    const Case cases[] = {
        {"an mp4 file loops", media().clip, Json::array({passthru}), "looping"},
        {"a pass-through output", media().progressive, Json::array({encoded, passthru}), "packetizing"},
        {"a null codec is pass-through", media().progressive, Json::array({nullCodec}), "packetizing"},
        {"an output without encode is passed over", media().progressive, Json::array({noEncode, passthru}),
         "packetizing"},
        {"every output encoded", media().progressive, Json::array({encoded, encoded}), "transcoding"},
        {"no outputs", media().progressive, Json::array(), "transcoding"},
        {"a point before the extension: not looping", media().twoPoints, Json::array({passthru}), "packetizing"},
        {"the extension in capitals: not looping", media().capitals, Json::array({encoded}), "transcoding"},
        // A record or a text has a length but no output at an index.
        {"pipes a record", media().progressive, Json{{"0", passthru}}, "transcoding"},
        {"pipes a text", media().progressive, Json("passthru"), "transcoding"},
        {"no video", media().audio, Json::array({passthru}), "audioonly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        EXPECT_EQ(f::checkMode(channel("m1", c.uri, c.pipes), log.logger(), channels, limit), c.mode);
        auto lines = log.lines();
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[0], "Check Mode: url = " + c.uri);
        const std::string afterPoint = c.uri.substr(c.uri.find('.') + 1);
        EXPECT_EQ(lines[1], afterPoint.substr(0, afterPoint.find('.')));
        EXPECT_EQ(lines[2], "addr = 127.0.0.1");
        EXPECT_EQ(lines[3], "Chamando ffprobe: ffprobe " + c.uri + " > probes/probe.txt 2>&1");
        EXPECT_EQ(lines[4], "Discover Streams IDs: UID = testeUID");
        EXPECT_EQ(lines.back(), "Mode: " + c.mode);
        // The scratch entry holds the quick probe's streams.
        EXPECT_EQ(entriesText(channels.at("testeUID")->listStreams), lines[lines.size() - 2]);
        // The scratch report holds the input URL: only the service may read it.
        EXPECT_EQ(fs::status("probes/probe.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(channels.at("testeUID")->listStreams, Json::parse(R"([["0[0x100]", "Audio", "aac"]])"));
    // Outputs that cannot be counted end the check.
    CapturedLog noLength;
    EXPECT_THROW(f::checkMode(channel("m1", media().progressive, Json(5)), noLength.logger(), channels), p::Error);
}

TEST_F(ffprobeChecks, ModeWithoutProbe) {
    // A recording-only packetizer answers before any probe.
    EXPECT_EQ(f::checkMode(channel("m1", media().clip, Json::array(), "lorem"), log.logger(), channels), "onlyDVR");
    EXPECT_EQ(log.lines(), (Lines{"Check Mode: url = " + media().clip, "mp4", "addr = 127.0.0.1", "Mode: onlyDVR"}));
    EXPECT_FALSE(fs::exists("probes/probe.txt"));
    EXPECT_FALSE(channels.contains("testeUID"));
    // A URL without a point cannot be told.
    CapturedLog log2;
    EXPECT_THROW(f::checkMode(channel("m1", "srt://:9000"), log2.logger(), channels), p::Error);
    EXPECT_EQ(log2.lines(), (Lines{"Check Mode: url = srt://:9000"}));
    // A secret between two points never reaches the log.
    CapturedLog log3;
    f::checkMode(channel("m1", "srt://:9000?passphrase=my.secret.pass", Json::array(), "lorem"), log3.logger(),
                 channels);
    EXPECT_EQ(log3.lines()[0], "Check Mode: url = srt://:9000?passphrase=***");
    EXPECT_EQ(log3.lines()[1], "");
}

TEST_F(ffprobeChecks, InterlaceOfRealInputs) {
    // A loaded machine may take longer than the service's bound over these
    // short inputs; an analysis cut short tells nothing of them.
    constexpr std::chrono::seconds limit{600};
    CapturedLog progressive;
    EXPECT_EQ(f::checkInterlace(channel("p1", media().progressive), progressive.logger(), limit), 0);
    EXPECT_EQ(progressive.lines(),
              (Lines{"Chamando filter Interlace: FFREPORT=file=probes/interlace_p1.log:level=32 ffmpeg -filter:v idet "
                     "-frames:v 500 -an -loglevel quiet -f rawvideo -y /dev/null -i " +
                         media().progressive,
                     "UID: p1 Interlacado: 0"}));
    EXPECT_TRUE(fs::exists("probes/interlace_p1.log"));
    // FFmpeg writes the report into the private file it finds, also over an
    // earlier report that anyone could read.
    fs::permissions("probes/interlace_p1.log", fs::perms::all);
    f::checkInterlace(channel("p1", media().progressive), progressive.logger(), limit);
    EXPECT_EQ(fs::status("probes/interlace_p1.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(progressive.lines().back(), "UID: p1 Interlacado: 0");

    CapturedLog tff;
    EXPECT_EQ(f::checkInterlace(channel("i1", media().pal), tff.logger(), limit), 1);
    EXPECT_EQ(tff.lines().back(), "UID: i1 Interlacado: 1");
    const auto report = vumdak::test::splitLines(vumdak::test::readFile("probes/interlace_i1.log"));
    ASSERT_GE(report.size(), 2u);
    EXPECT_NE(report.back().find("Multi frame detection: TFF:"), std::string::npos);
}

TEST_F(ffprobeChecks, InterlaceWithoutSummary) {
    // An input that cannot be opened leaves no summary: the answer is 1.
    CapturedLog missing;
    EXPECT_EQ(f::checkInterlace(channel("x1", work / "none.ts"), missing.logger()), 1);
    EXPECT_EQ(missing.lines().size(), 3u);
    EXPECT_EQ(missing.lines()[1], "ERRO: Open file interlace");

    // The RTSP transport is an input option: it stands right before "-i".
    CapturedLog rtsp;
    EXPECT_EQ(f::checkInterlace(channel("r1", "rtsp://cam:pw@127.0.0.1:1/live"), rtsp.logger()), 1);
    EXPECT_EQ(rtsp.lines()[0],
              "Chamando filter Interlace: FFREPORT=file=probes/interlace_r1.log:level=32 ffmpeg -filter:v idet "
              "-frames:v 500 -an -loglevel quiet -f rawvideo -y /dev/null -rtsp_transport tcp -i "
              "rtsp://cam:***@127.0.0.1:1/live");
    // The child itself gets the real URL; FFmpeg's report shows its command line.
    const std::string report = vumdak::test::readFile("probes/interlace_r1.log");
    EXPECT_NE(report.find("/dev/null -rtsp_transport tcp -i rtsp://cam:pw@127.0.0.1:1/live\n"), std::string::npos)
        << report;

    // A uid that would name a file outside "probes" is refused before FFmpeg starts.
    CapturedLog bad;
    EXPECT_THROW(f::checkInterlace(channel("../x", media().progressive), bad.logger()), p::Error);
    EXPECT_TRUE(bad.lines().empty());
    EXPECT_FALSE(fs::exists(work / "x.log"));
    EXPECT_FALSE(fs::exists("interlace_.log"));
}

TEST_F(ffprobeChecks, InterlaceRunIsBounded) {
    vumdak::test::inNetns([&] {
        // Nobody sends to the group: FFmpeg would wait for ever.
        auto config = channel("u1", "udp://239.1.1.7:5007");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(f::checkInterlace(config, log.logger()), 1);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, std::chrono::seconds(29));
        // Cut at 30 s; the kill and the log after the cut may take as long
        // again on a loaded machine, and a run never cut takes for ever.
        EXPECT_LT(took, std::chrono::seconds(60));
        EXPECT_EQ(log.lines(),
                  (Lines{"Chamando filter Interlace: FFREPORT=file=probes/interlace_u1.log:level=32 ffmpeg -filter:v "
                         "idet -frames:v 500 -an -loglevel quiet -f rawvideo -y /dev/null -i "
                         "udp://239.1.1.7:5007?localaddr=127.0.0.1",
                         "ERRO: Open file interlace", "UID: u1 Interlacado: 1"}));
    });
}
