// The input probe with the real prober: local files, the input node per
// scheme, and live multicast and SRT inputs inside a network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "pelk/vum/dak/ffprobe/ffprobe.hpp"
#include "support.hpp"

namespace f = pelk::vum::dak::ffprobe;
namespace s = pelk::vum::dak::sharedState;
namespace p = pelk::vum::dak::platform;
using p::InputNode;
using p::Json;
using vumdak::test::CapturedLog;
using vumdak::test::TempDir;
using Lines = std::vector<std::string>;
using Options = std::vector<std::pair<std::string, std::optional<std::string>>>;
namespace fs = std::filesystem;

namespace {

const Options reDn{{"re", std::nullopt}, {"dn", std::nullopt}};

// The bound of a prober run on a live input that sends: one that no loaded
// machine reaches, since a probe cut short tells nothing of the input.
constexpr std::chrono::seconds unmissable{600};

s::Channels newChannels() {
    return s::Channels([] { return std::make_shared<s::ChannelEntry>(); });
}

p::Record channel(const std::string& uid, Json inputs) {
    return p::makeRecord(Json{{"uid", uid}, {"in", std::move(inputs)}, {"pipes", Json::array()}});
}

void run(const std::string& commandLine) { ASSERT_EQ(std::system(commandLine.c_str()), 0) << commandLine; }

bool hasText(const Lines& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

class ffprobeProbe : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(work / "probes");
        p::locked([] {
            s::state().fifoSize = 1000000;
            s::state().localAddr = "127.0.0.1";
        });
    }
    TempDir work;
    vumdak::test::ScopedCwd cwd{work.path()};
    CapturedLog log;
    s::Channels channels = newChannels();
};

}  // namespace

TEST_F(ffprobeProbe, LocalFileKeepsItsNameAndFillsTheStreams) {
    const std::string clip = work / "clip.ts";
    run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine -t 1 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -metadata:s:a:0 language=por "
        "-mpegts_start_pid 256 " +
        clip);
    channels.at("ch1")->listPrograms = Json::array({Json::array({3, "untouched"})});

    for (const std::string& uri : {clip, "file:" + clip}) {
        SCOPED_TRACE(uri);
        CapturedLog log;
        auto result = f::generateProbe(channel("ch1", Json::array({{{"uri", uri}}})), "ffprobech1.json", "10.9.9.9",
                                       log.logger(), channels);
        ASSERT_TRUE(std::holds_alternative<InputNode>(result));
        EXPECT_EQ(std::get<InputNode>(result).inputUrl, uri);  // no query after a file name
        EXPECT_EQ(std::get<InputNode>(result).inputOptions, reDn);
        const std::string streams = "[('0[0x100]', 'Video', 'h264'), ('1[0x101](por)', 'Audio', 'aac')]";
        EXPECT_EQ(log.lines(),
                  (Lines{"Miface: 10.9.9.9", "Gerando Probe: URL = " + uri,
                         "Chamando FFprobe: ffprobe " + uri + " > probes/ffprobech1.txt 2>&1",
                         "Discover Streams IDs: UID = ch1", "Número de Streams: 2", "Número de Programs: 1",
                         "Streams: ", streams, "Input Stream: ", "-re -dn -i " + uri}));
        EXPECT_EQ(channels.at("ch1")->listStreams,
                  Json::parse(R"j([["0[0x100]", "Video", "h264"], ["1[0x101](por)", "Audio", "aac"]])j"));
        EXPECT_EQ(channels.at("ch1")->listPrograms, Json::array({Json::array({3, "untouched"})}));
        Json report = Json::parse(vumdak::test::readFile("probes/ffprobech1.json"));
        EXPECT_EQ(report["streams"].size(), 2u);
        EXPECT_EQ(report["streams"][0]["codec_type"], "video");
        EXPECT_NE(vumdak::test::readFile("probes/ffprobech1.txt").find("Stream #0:1[0x101](por): Audio: aac"),
                  std::string::npos);
        // The reports hold the input URL: only the service may read them.
        for (const char* report : {"probes/ffprobech1.json", "probes/ffprobech1.txt"})
            EXPECT_EQ(fs::status(report).permissions(), fs::perms::owner_read | fs::perms::owner_write) << report;
    }
}

TEST_F(ffprobeProbe, NodePerSchemeWithoutReachableInput) {
    // Inputs that fail at once: the node, the log lines and the parsers still follow.
    auto result = f::generateProbe(channel("r1", Json::array({{{"uri", "rtsp://cam:pw@127.0.0.1:1/live"}}})),
                                   "ffprober1.json", "127.0.0.1", log.logger(), channels);
    ASSERT_TRUE(std::holds_alternative<InputNode>(result));
    EXPECT_EQ(std::get<InputNode>(result).inputUrl,
              "rtsp://cam:pw@127.0.0.1:1/live?overrun_nonfatal=1&fifo_size=1000000");
    EXPECT_EQ(std::get<InputNode>(result).inputOptions, (Options{{"dn", std::nullopt}}));
    auto lines = log.lines();
    EXPECT_EQ(lines[2],
              "Chamando FFprobe: ffprobe -rtsp_transport tcp rtsp://cam:***@127.0.0.1:1/live > "
              "probes/ffprober1.txt 2>&1");
    EXPECT_EQ(lines[3], "Discover Streams IDs: UID = r1");  // the stream parser only
    EXPECT_EQ(lines.back(), "-dn -i rtsp://cam:***@127.0.0.1:1/live?overrun_nonfatal=1&fifo_size=1000000");
    EXPECT_FALSE(hasText(lines, ":pw@"));
    EXPECT_TRUE(fs::exists("probes/ffprober1.txt"));

    // The scheme test is exact: UDP in capitals is some other scheme.
    CapturedLog log2;
    result = f::generateProbe(channel("u1", Json::array({{{"uri", "UDP://239.1.1.1:5000"}}})), "ffprobeu1.json",
                              "127.0.0.1", log2.logger(), channels);
    EXPECT_EQ(std::get<InputNode>(result).inputUrl, "UDP://239.1.1.1:5000?overrun_nonfatal=1&fifo_size=1000000");
    EXPECT_EQ(std::get<InputNode>(result).inputOptions, reDn);
    EXPECT_EQ(log2.lines()[2], "Chamando FFprobe: ffprobe UDP://239.1.1.1:5000 > probes/ffprobeu1.txt 2>&1");
}

TEST_F(ffprobeProbe, TwoInputsOrNoInterfaceProbeNothing) {
    Json two = Json::array({{{"uri", "udp://239.1.1.1:5000"}}, {{"uri", "udp://239.1.1.2:5000"}}});
    auto result = f::generateProbe(channel("ch1", two), "ffprobech1.json", "127.0.0.1", log.logger(), channels);
    EXPECT_EQ(std::get<std::string>(result), "");
    EXPECT_EQ(log.lines(),
              (Lines{"Miface: 127.0.0.1", "Gerando Probe: URL = udp://239.1.1.1:5000", "Input Stream: ", ""}));

    CapturedLog log2;
    result = f::generateProbe(channel("ch1", Json::array({{{"uri", "udp://239.1.1.1:5000"}, {"miface", ""}}})),
                              "ffprobech1.json", "127.0.0.1", log2.logger(), channels);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    EXPECT_EQ(log2.lines(), (Lines{"Miface: ", "Gerando Probe: URL = udp://239.1.1.1:5000"}));
    EXPECT_TRUE(fs::is_empty("probes"));
    EXPECT_FALSE(channels.contains("ch1"));
}

TEST_F(ffprobeProbe, FailedProbeNeverReadsTheReportsOfAnEarlierStart) {
    vumdak::test::writeFile("probes/ffprobech9.txt",
                            "  Program 1 \n    service_name    : Old\n"
                            "  Stream #0:0[0x100]: Video: h264 (Main)\n");
    vumdak::test::writeFile("probes/ffprobech9.json", R"({"streams": [{"codec_type": "video"}]})");
    channels.at("ch9")->listStreams = Json::array({Json::array({"0[0x100]", "Video", "h264"})});
    // No port: the udp block fails before any prober run.
    auto result = f::generateProbe(channel("ch9", Json::array({{{"uri", "udp://239.1.1.1"}}})), "ffprobech9.json",
                                   "127.0.0.1", log.logger(), channels);
    EXPECT_EQ(std::get<std::string>(result), "");
    EXPECT_EQ(log.lines(), (Lines{"Miface: 127.0.0.1", "Gerando Probe: URL = udp://239.1.1.1", "ERRO: Probe UDP",
                                  "Discover Programs IDs: UID = ch9", "ERRO: Read Files", "Programs: ", "[]",
                                  "Discover Streams IDs: UID = ch9", "ERRO: Read Files", "Número de Streams: 0",
                                  "Número de Programs: 0", "Streams: ", "[]", "Input Stream: ", ""}));
    EXPECT_FALSE(fs::exists("probes/ffprobech9.json"));
    EXPECT_FALSE(fs::exists("probes/ffprobech9.txt"));
    EXPECT_EQ(channels.at("ch9")->listStreams, Json::array());
}

TEST_F(ffprobeProbe, RefusesNamesThatLeaveTheReportFolder) {
    const Json input = Json::array({{{"uri", "/nonexistent.ts"}}});
    EXPECT_THROW(
        f::generateProbe(channel("../../etc/x", input), "ffprobe../../etc/x.json", "127.0.0.1", log.logger(), channels),
        p::Error);
    EXPECT_THROW(f::generateProbe(channel("ch1", input), "../ffprobech1.json", "127.0.0.1", log.logger(), channels),
                 p::Error);
    auto noUid = p::makeRecord(Json{{"in", input}});
    EXPECT_THROW(f::generateProbe(noUid, "ffprobe.json", "127.0.0.1", log.logger(), channels), p::Error);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fs::is_empty("probes"));
}

TEST_F(ffprobeProbe, TextReportNameStopsAtTheFirstPoint) {
    auto result = f::generateProbe(channel("ab.c", Json::array({{{"uri", work / "none.ts"}}})), "ffprobeab.c.json",
                                   "127.0.0.1", log.logger(), channels);
    EXPECT_TRUE(std::holds_alternative<InputNode>(result));
    EXPECT_TRUE(fs::exists("probes/ffprobeab.c.json"));
    EXPECT_TRUE(fs::exists("probes/ffprobeab.txt"));
}

TEST_F(ffprobeProbe, LiveMulticastInput) {
    vumdak::test::inNetns([&] {
        p::StartOptions sender;
        sender.args = {"ffmpeg",
                       "-hide_banner",
                       "-loglevel",
                       "error",
                       "-re",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc=size=640x360:rate=25",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=f=440",
                       "-t",
                       "600",
                       "-c:v",
                       "libx264",
                       "-preset",
                       "ultrafast",
                       "-g",
                       "25",
                       "-pix_fmt",
                       "yuv420p",
                       "-c:a",
                       "aac",
                       "-mpegts_service_id",
                       "5",
                       "-metadata",
                       "service_name=Multicast5",
                       "-mpegts_pmt_start_pid",
                       "4096",
                       "-mpegts_start_pid",
                       "256",
                       "-f",
                       "mpegts",
                       "udp://239.1.1.1:5000?localaddr=127.0.0.1&ttl=0&pkt_size=1316"};
        auto child = p::ChildProcess::start(sender);

        auto result = f::generateProbe(channel("mc1", Json::array({{{"uri", "udp://239.1.1.1:5000"}}})),
                                       "ffprobemc1.json", "127.0.0.1", log.logger(), channels, unmissable);
        ASSERT_TRUE(std::holds_alternative<InputNode>(result));
        EXPECT_EQ(std::get<InputNode>(result).inputUrl,
                  "udp://239.1.1.1:5000?localaddr=127.0.0.1&overrun_nonfatal=1&fifo_size=1000000");
        EXPECT_EQ(std::get<InputNode>(result).inputOptions, reDn);
        EXPECT_EQ(channels.at("mc1")->listPrograms, Json::parse(R"([[5, "Multicast5"]])"));
        EXPECT_EQ(channels.at("mc1")->listStreams,
                  Json::parse(R"([["0[0x100]", "Video", "h264"], ["1[0x101]", "Audio", "aac"]])"));
        auto lines = log.lines();
        EXPECT_EQ(lines[2],
                  "Chamando FFprobe: ffprobe udp://239.1.1.1:5000?localaddr=127.0.0.1 > "
                  "probes/ffprobemc1.txt 2>&1");
        EXPECT_EQ(lines[3], "Discover Programs IDs: UID = mc1");
        EXPECT_EQ(lines[5], "[(5, 'Multicast5')]");
        Json report = Json::parse(vumdak::test::readFile("probes/ffprobemc1.json"));
        EXPECT_EQ(report["streams"][0]["width"], 640);

        // A URI with a query of its own takes the options after "&"; with
        // nobody sending, the prober gives up after its own read time-out.
        CapturedLog log2;
        result = f::generateProbe(
            channel("mc2", Json::array({{{"uri", "udp://239.1.1.9:5009?timeout=500000"}, {"miface", "127.0.0.1"}}})),
            "ffprobemc2.json", "10.9.9.9", log2.logger(), channels);
        EXPECT_EQ(std::get<InputNode>(result).inputUrl,
                  "udp://239.1.1.9:5009?timeout=500000&localaddr=127.0.0.1&overrun_nonfatal=1&fifo_size=1000000");
        EXPECT_EQ(log2.lines()[2],
                  "Chamando FFprobe: ffprobe udp://239.1.1.9:5009?timeout=500000&localaddr=127.0.0.1"
                  " > probes/ffprobemc2.txt 2>&1");
        EXPECT_EQ(channels.at("mc2")->listStreams, Json::array());
        child->kill();
        child->wait();
    });
}

TEST_F(ffprobeProbe, LiveSrtInputWithPassphrase) {
    // Made beforehand and sent as it is: a sender that encodes as it sends
    // falls far behind real time on a loaded machine.
    const std::string clip = work / "clip.ts";
    run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 4 "
        "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac " +
        clip);
    vumdak::test::inNetns([&] {
        // The node listens; a caller keeps coming back, once for each prober
        // run, and keeps knocking while no prober listens yet. Its latency
        // lets a sender or a prober that is scheduled late lose nothing.
        auto caller = p::ChildProcess::start(
            {"bash", "-c",
             "while :; do ffmpeg -hide_banner -loglevel quiet -re -stream_loop -1 -i " + clip +
                 " -c copy -f mpegts "
                 "'srt://127.0.0.1:9000?mode=caller&passphrase=verysecret123&connect_timeout=600000&latency=2000000'; "
                 "sleep 0.2; done"});
        // Each prober run waits for the caller's next connection: a bound no
        // loaded machine reaches.
        auto result =
            f::generateProbe(channel("srt1", Json::array({{{"uri", "srt://0.0.0.0:9000?passphrase=verysecret123"}}})),
                             "ffprobesrt1.json", "127.0.0.1", log.logger(), channels, unmissable);
        for (pid_t pid : p::descendants(caller->pid())) ::kill(pid, SIGKILL);
        caller->kill();
        caller->wait();

        ASSERT_TRUE(std::holds_alternative<InputNode>(result));
        EXPECT_EQ(std::get<InputNode>(result).inputUrl, "srt://0.0.0.0:9000?passphrase=verysecret123&mode=listener");
        EXPECT_EQ(std::get<InputNode>(result).inputOptions, reDn);
        EXPECT_EQ(channels.at("srt1")->listPrograms, Json::parse(R"([[1, "Service01"]])"));
        EXPECT_EQ(channels.at("srt1")->listStreams,
                  Json::parse(R"([["0[0x100]", "Video", "h264"], ["1[0x101]", "Audio", "aac"]])"));
        auto lines = log.lines();
        EXPECT_EQ(lines[1], "Gerando Probe: URL = srt://0.0.0.0:9000?passphrase=***");
        EXPECT_EQ(lines[2],
                  "Chamando FFprobe: ffprobe srt://0.0.0.0:9000?passphrase=***&mode=listener > "
                  "probes/ffprobesrt1.txt 2>&1");
        EXPECT_EQ(lines.back(), "-re -dn -i srt://0.0.0.0:9000?passphrase=***&mode=listener");
        EXPECT_FALSE(hasText(lines, "verysecret123"));
    });
}
