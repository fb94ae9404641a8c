// The channel's HLS master playlist in the media server's web folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "pelk/vum/dak/srs/srs.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::CapturedLog;
using vumdak::test::readFile;
using vumdak::test::TempDir;

namespace {

class Playlist : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "objs/nginx/html");
        sharedState::state().pathSRS = dir.path();
    }
    std::string playlistOf(const std::string& uid) {
        return readFile(dir / ("objs/nginx/html/" + uid + "/a/playlist.m3u8"));
    }
    std::vector<std::string> folderNames(const std::string& uid) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / ("objs/nginx/html/" + uid + "/a")))
            names.push_back(e.path().filename().string());
        return names;
    }
    TempDir dir;
    CapturedLog log;
};

struct Case {
    const char* what;
    Json pipes;
    const char* expected;
};

const Json out720 = {{"name", "720p"}, {"vbitrate", 3000000}, {"dvr", false}};
const Json out480 = {{"name", "480p"}, {"vbitrate", "1500000"}};
const Json out360 = {{"name", "360p"}, {"vbitrate", 800000}};

TEST_F(Playlist, WritesOneEntryPerListableOutput) {
    const std::vector<Case> cases = {
        {"no outputs", Json::array(), "#EXTM3U\n#EXT-X-VERSION:3\n"},
        {"one output", Json::array({out720}),
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=3000000\n../720p/chunks.m3u8\n"},
        {"three outputs, one rate as text", Json::array({out720, out480, out360}),
         "#EXTM3U\n#EXT-X-VERSION:3\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=3000000\n../720p/chunks.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1500000\n../480p/chunks.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=800000\n../360p/chunks.m3u8\n"},
        {"outputs without name, without rate, with a name that is no text",
         Json::array({{{"vbitrate", 1}}, out720, {{"name", "x"}}, {{"name", 7}, {"vbitrate", 2}}, out360}),
         "#EXTM3U\n#EXT-X-VERSION:3\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=3000000\n../720p/chunks.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=800000\n../360p/chunks.m3u8\n"},
        // The name is only a relative address in the playlist: it is written as it stands.
        {"names outside ASCII, with blanks or points",
         Json::array({{{"name", "canal-ção"}, {"vbitrate", 1}},
                      {{"name", "main hd"}, {"vbitrate", 2}},
                      {{"name", "../x"}, {"vbitrate", 3}}}),
         "#EXTM3U\n#EXT-X-VERSION:3\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1\n../canal-ção/chunks.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2\n../main hd/chunks.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=3\n../../x/chunks.m3u8\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string uid = "chan" + std::to_string(n++);
        auto config = platform::makeRecord({{"uid", uid}, {"live", true}, {"pipes", c.pipes}});
        CapturedLog own;
        // The channel's folder is not there yet: the media server makes it
        // only with its first segment.
        srs::createMasterPlaylist(config, own.logger());
        EXPECT_EQ(playlistOf(uid), c.expected);

        // The whole list is logged once per output, after the one line naming the channel.
        auto lines = own.lines();
        ASSERT_EQ(lines.size(), 1 + c.pipes.size());
        EXPECT_EQ(lines[0], "Criando master playlist for: " + uid);
        for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], platform::textForm(c.pipes));

        // A second call gives the same file and leaves nothing beside it.
        srs::createMasterPlaylist(config, own.logger());
        EXPECT_EQ(playlistOf(uid), c.expected);
        EXPECT_EQ(folderNames(uid), std::vector<std::string>{"playlist.m3u8"});
    }
}

TEST_F(Playlist, LogsTheOutputsWithTheirSecretsRedacted) {
    Json pipes = Json::array({{{"name", "hd"}, {"vbitrate", 1}, {"push", "rtmp://user:s3cret@cdn.example/live/hd"}}});
    srs::createMasterPlaylist(platform::makeRecord({{"uid", "c9"}, {"pipes", pipes}}), log.logger());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[{'name': 'hd', 'vbitrate': 1, 'push': 'rtmp://user:***@cdn.example/live/hd'}]");
}

TEST_F(Playlist, ReplacesAnEarlierPlaylistWhole) {
    fs::create_directories(dir / "objs/nginx/html/c1/a");
    vumdak::test::writeFile(dir / "objs/nginx/html/c1/a/playlist.m3u8", std::string(5000, 'x'));
    srs::createMasterPlaylist(platform::makeRecord({{"uid", "c1"}, {"pipes", Json::array({out360})}}), log.logger());
    EXPECT_EQ(playlistOf("c1"), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n../360p/chunks.m3u8\n");
}

TEST_F(Playlist, FailuresReachTheCaller) {
    struct Bad {
        const char* what;
        Json record;
    };
    const std::vector<Bad> cases = {
        {"no uid", {{"pipes", Json::array()}}},
        {"no pipes", {{"uid", "c2"}}},
        {"uid not a text", {{"uid", 5}, {"pipes", Json::array()}}},
        {"uid leaving the web folder", {{"uid", "../c2"}, {"pipes", Json::array()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(srs::createMasterPlaylist(platform::makeRecord(c.record), log.logger()), platform::Error);
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fs::is_empty(dir / "objs/nginx/html"));

    // A file named "a" where the folder belongs.
    fs::create_directories(dir / "objs/nginx/html/c3");
    vumdak::test::writeFile(dir / "objs/nginx/html/c3/a", "");
    EXPECT_THROW(
        srs::createMasterPlaylist(platform::makeRecord({{"uid", "c3"}, {"pipes", Json::array()}}), log.logger()),
        platform::Error);

    // No web folder at all: a wrong installation folder is not made up.
    sharedState::state().pathSRS = dir / "nowhere";
    EXPECT_THROW(
        srs::createMasterPlaylist(platform::makeRecord({{"uid", "c4"}, {"pipes", Json::array()}}), log.logger()),
        platform::Error);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
