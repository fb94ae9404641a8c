// The text-report parsers over reports captured from this prober and over
// small hand-made reports for the line rules' edge cases.
#include <gtest/gtest.h>

#include "pelk/vum/dak/ffprobe/ffprobe.hpp"
#include "support.hpp"

namespace f = pelk::vum::dak::ffprobe;
namespace s = pelk::vum::dak::sharedState;
namespace p = pelk::vum::dak::platform;
using p::Json;
using vumdak::test::CapturedLog;
using vumdak::test::TempDir;
using Lines = std::vector<std::string>;

namespace {

s::Channels newChannels() {
    return s::Channels([] { return std::make_shared<s::ChannelEntry>(); });
}

std::string fixture(const std::string& name) {
    return std::string(VUMDAK_SOURCE_DIR) + "/tests/fixtures/probe/" + name;
}

}  // namespace

TEST(ffprobeReports, CapturedReports) {
    struct Case {
        std::string file;
        std::string programs;  // logged list
        std::string streams;   // logged list
        int numPrograms;
        int numStreams;
    };
    const Case cases[] = {
        {"single-program.txt", "[(7, 'Service01')]",
         "[('0[0x100]', 'Video', 'h264'), ('1[0x101](por)', 'Audio', 'aac')]", 1, 2},
        {"two-programs.txt", "[(10, 'Canal10'), (20, 'Canal20')]",
         "[('0[0x100]', 'Video', 'h264'), ('1[0x101]', 'Audio', 'mp2'), ('2[0x102]', 'Video', 'h264'), "
         "('3[0x103](eng)', 'Audio', 'mp2')]",
         2, 4},
        // A data stream (a timecode track) and no programs at all.
        {"data-stream.txt", "[]", "[('0[0x1]', 'Video', 'h264'), ('1[0x2](eng)', 'Data', 'none')]", 0, 2},
        // An input without stream ids; a codec word directly followed by a comma keeps it.
        {"no-stream-ids.txt", "[]", "[('0', 'Video', 'ffv1'), ('1(spa)', 'Audio', 'pcm_s16le,')]", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CapturedLog log;
        auto channels = newChannels();
        Json programs = f::discoverProgramsIDs("ch1", fixture(c.file), log.logger(), channels);
        Json streams = f::discoverStreamsIDs("ch1", fixture(c.file), log.logger(), channels);
        EXPECT_EQ(log.lines(),
                  (Lines{"Discover Programs IDs: UID = ch1", "Programs: ", c.programs,
                         "Discover Streams IDs: UID = ch1", "Número de Streams: " + std::to_string(c.numStreams),
                         "Número de Programs: " + std::to_string(c.numPrograms), "Streams: ", c.streams}));
        auto entry = channels.find("ch1");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->listPrograms, programs);
        EXPECT_EQ(entry->listStreams, streams);
        EXPECT_EQ(static_cast<int>(streams.size()), c.numStreams);
        EXPECT_EQ(entry->pidList, Json::array());  // only the two list slots are written
    }
    // The entries are typed: a number and a text; three texts.
    CapturedLog log;
    auto channels = newChannels();
    EXPECT_EQ(f::discoverProgramsIDs("x", fixture("single-program.txt"), log.logger(), channels),
              Json::array({Json::array({7, "Service01"})}));
}

TEST(ffprobeReports, LineRules) {
    struct Case {
        std::string name, report;
        std::string programs, streams;
    };
    const Case cases[] = {
        {"empty report", "", "[]", "[]"},
        {"crlf and lone cr end lines",
         "  Program 1 \r\n    service_name    : A\r  Program 2\r\n    service_name    : B\r\n", "[(1, 'A'), (2, 'B')]",
         "[]"},
        {"a program name behind the number is skipped; names pair by position",
         "  Program 1 extra\n    service_name    : A\n  Program 2 \n    service_name    : B\n", "[(2, 'A')]", "[]"},
        {"two markers on a line: the text between them", "Program 3 Program 4\n    service_name    : A\n", "[(3, 'A')]",
         "[]"},
        {"No Program and a signed number", "  No Program\n  Program -5\n    service_name    : \n", "[(-5, '')]", "[]"},
        {"more names than programs", "  Program 1\n    service_name    : A\n    service_name    : B\n", "[(1, 'A')]",
         "[]"},
        {"stream listed twice, a cut line and a line without the type marker",
         "  Stream #0:0[0x100]: Video: h264 (Main)\n  Stream #0:0[0x100]: Video: h264 (Main)\n  Stream #0:1[0x101]\n"
         "  Stream #0:2: Audio:aac\n  Stream #0:3[0x103]: Audio: aac",
         "[]", "[('0[0x100]', 'Video', 'h264'), ('0[0x100]', 'Video', 'h264'), ('3[0x103]', 'Audio', 'aac')]"},
        {"codec word at the line end keeps its line feed", "  Stream #0:0: Video: h264\n", "[]",
         "[('0', 'Video', 'h264\\n')]"},
        {"bytes that are no UTF-8 are dropped", "  Stream #0:0[0x100](p\xffor): Audio: mp2 (x)\n", "[]",
         "[('0[0x100](por)', 'Audio', 'mp2')]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        vumdak::test::writeFile(dir / "r.txt", c.report);
        CapturedLog log;
        auto channels = newChannels();
        f::discoverProgramsIDs("ch1", dir / "r.txt", log.logger(), channels);
        f::discoverStreamsIDs("ch1", dir / "r.txt", log.logger(), channels);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[2], c.programs);
        EXPECT_EQ(lines[7], c.streams);
    }
}

TEST(ffprobeReports, MissingReportAndMissingServiceName) {
    TempDir dir;
    CapturedLog log;
    auto channels = newChannels();
    channels.at("ch1")->listStreams = Json::array({Json::array({"0", "Video", "h264"})});
    channels.at("ch1")->listPrograms = Json::array({Json::array({1, "old"})});

    // A missing report replaces the lists of an earlier probe with empty ones.
    EXPECT_EQ(f::discoverStreamsIDs("ch1", dir / "none.txt", log.logger(), channels), Json::array());
    EXPECT_EQ(f::discoverProgramsIDs("ch1", dir / "none.txt", log.logger(), channels), Json::array());
    EXPECT_EQ(log.lines(), (Lines{"Discover Streams IDs: UID = ch1", "ERRO: Read Files", "Número de Streams: 0",
                                  "Número de Programs: 0", "Streams: ", "[]", "Discover Programs IDs: UID = ch1",
                                  "ERRO: Read Files", "Programs: ", "[]"}));
    EXPECT_EQ(channels.at("ch1")->listStreams, Json::array());
    EXPECT_EQ(channels.at("ch1")->listPrograms, Json::array());

    // Two programs, one name: the pairing fails to the caller and stores nothing.
    vumdak::test::writeFile(dir / "r.txt", "  Program 1\n    service_name    : A\n  Program 2\n");
    CapturedLog log2;
    channels.at("ch2")->listPrograms = Json::array({Json::array({9, "kept"})});
    EXPECT_THROW(f::discoverProgramsIDs("ch2", dir / "r.txt", log2.logger(), channels), p::Error);
    EXPECT_EQ(log2.lines(), (Lines{"Discover Programs IDs: UID = ch2"}));
    EXPECT_EQ(channels.at("ch2")->listPrograms, Json::array({Json::array({9, "kept"})}));

    // A new channel id gets its entry, with only the called slot filled.
    EXPECT_FALSE(channels.contains("fresh"));
    f::discoverStreamsIDs("fresh", fixture("single-program.txt"), log2.logger(), channels);
    ASSERT_TRUE(channels.contains("fresh"));
    EXPECT_EQ(channels.at("fresh")->listStreams.size(), 2u);
    EXPECT_EQ(channels.at("fresh")->listPrograms, Json::array());
}
