// The CPU runner of an output with audio and video: the command line of each
// input form (filter graph and stream labels, filter chain, deinterlace,
// option order, the audio rules), what it refuses before any child starts,
// the child's streams and its registration; and that the real ffmpeg takes
// each command it builds and produces what the output asks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "encoderun_fixture.hpp"
#include "pelk/vum/dak/encodeRun/encodeRun.hpp"

using namespace pelk::vum::dak;
using platform::Json;
using namespace vumdak::test;

namespace {

const std::string out = "rtmp://127.0.0.1:1915/ch1/hd";

struct RunArgs {
    Json mapFFmpeg = "1";
    Json vID = "0x100";
    Json aID = "0x101";
    Json w = 1280;
    Json h = 720;
    Json vBitrate = 900000;
    Json aBitrate = 96000;
    Json f = "flv";
    Json target = out;
};

// One call of the runner for output 0 of config.
void runCpu(EncodeWorld& w, const platform::ProbeResult& input, const platform::Record& config, const RunArgs& a = {}) {
    encodeRun::ffmpegRun_CPU(input, config, 0, a.target, a.mapFFmpeg, a.vBitrate, a.aBitrate, a.h, a.w, a.f, a.vID,
                             a.aID, "1", "CPU", w.logger(), w.channels);
}

// What this process's descriptor fd points at, as a child that inherits it sees it.
std::string ownDescriptor(int fd) {
    char target[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
}

Args graphHead(const platform::InputNode& node, const std::string& graph, const std::string& map) {
    return concat(concat({"ffmpeg"}, node.args()), {"-filter_complex", graph, "-map", map});
}

}  // namespace

TEST(CpuRunner, CommandLineOfEachForm) {
    inSandbox([] {
        EncodeWorld w;
        const auto udp = probeNode("udp://239.1.1.1:5000");
        const auto srt = probeNode("srt://0.0.0.0:9000");
        const auto rtsp = probeNode("rtsp://127.0.0.1:8554/live");
        const auto file = probeNode("/media/clip.ts");
        const auto capital = probeNode("UDP://239.1.1.1:5000");
        const Json weave = {{"decode", {{"vdecoder", "x264"}, {"vmode", "weave"}}}};
        const Json emptyMode = {{"decode", {{"vdecoder", "x264"}, {"vmode", ""}}}};
        RunArgs noIds;
        noIds.vID = "";
        noIds.aID = "";
        RunArgs noVideoId = noIds;
        noVideoId.aID = "0x101";
        RunArgs noProgram = noIds;
        noProgram.mapFFmpeg = nullptr;
        RunArgs srtMap = noIds;
        srtMap.mapFFmpeg = "a:0";
        RunArgs fitHeight;
        fitHeight.mapFFmpeg = "a:0";
        fitHeight.w = -1;
        fitHeight.h = 360;
        RunArgs chain;
        chain.mapFFmpeg = "a:0";
        struct Case {
            const char* what;
            std::string uri;
            platform::InputNode node;
            Json extra;
            RunArgs args;
            Args expected;
            std::size_t joins;
        };
        const Case cases[] = {
            {"udp with stream ids",
             "udp://239.1.1.1:5000",
             udp,
             Json::object(),
             {},
             concat(graphHead(udp, "[i:0x101]acopy;[i:0x100]scale=w=1280:h=720[s0]", "[s0]"), encoderTail(out)),
             1},
            {"udp interlaced by program", "udp://239.1.1.1:5000", udp, weave, noIds,
             concat(graphHead(udp, "[p:1]acopy;[p:1]yadif=mode=1[s0];[s0]scale=w=1280:h=720[s1]", "[s1]"),
                    encoderTail(out)),
             1},
            {"udp, video by program, audio by id", "udp://239.1.1.1:5000", udp, Json::object(), noVideoId,
             concat(graphHead(udp, "[i:0x101]acopy;[p:1]scale=w=1280:h=720[s0]", "[s0]"), encoderTail(out)), 1},
            {"udp without program: first stream of each kind", "udp://239.1.1.1:5000", udp, Json::object(), noProgram,
             concat(graphHead(udp, "[0:a:0]acopy;[0:v:0]scale=w=1280:h=720[s0]", "[s0]"), encoderTail(out)), 1},
            {"srt without ids", "srt://0.0.0.0:9000", srt, emptyMode, srtMap,
             concat(graphHead(srt, "[0:a:0]acopy;[0:v:0]yadif=mode=1[s0];[s0]scale=w=1280:h=720[s1]", "[s1]"),
                    encoderTail(out)),
             0},
            {"rtsp: over TCP, GOP 60", "rtsp://127.0.0.1:8554/live", rtsp, Json::object(), chain,
             [&] {
                 Args a = concat({"ffmpeg", "-rtsp_transport", "tcp"}, rtsp.args());
                 a = concat(a, {"-filter_complex", "[0:v]scale=w=1280:h=720[s0]", "-map", "[s0]", "-map", "a:0"});
                 Args tail = encoderTail(out);
                 tail[9] = "60";
                 return concat(a, tail);
             }(),
             0},
            {"file, interlaced, fit-height", "/media/clip.ts", file, weave, fitHeight,
             concat(concat(concat({"ffmpeg"}, file.args()),
                           {"-filter_complex", "[0:v]yadif=mode=1[s0];[s0]scale=w=-1:h=360[s1]", "-map", "[s1]", "-map",
                            "a:0"}),
                    encoderTail(out)),
             0},
            {"a scheme in capitals is no udp", "UDP://239.1.1.1:5000", capital, Json::object(), chain,
             concat(concat(concat({"ffmpeg"}, capital.args()),
                           {"-filter_complex", "[0:v]scale=w=1280:h=720[s0]", "-map", "[s0]", "-map", "a:0"}),
                    encoderTail(out)),
             0},
        };
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            const auto joins = sharedState::state().threadsJoins.size();
            runCpu(w, c.node, channel({{"uri", c.uri}}, Json::array({fullOutput("hd", c.extra)})), c.args);
            const auto args = ChannelWorld::childArgs();
            ASSERT_EQ(args.size(), 1u) << c.what;
            EXPECT_EQ(args[0], c.expected) << c.what << "\n" << joined(args[0]);
            EXPECT_TRUE(w.log.contains(joined(args[0]))) << c.what << ": not logged as started";
            EXPECT_EQ(sharedState::state().threadsJoins.size() - joins, c.joins) << c.what;
        }
        EXPECT_EQ(w.count("Chamando thread Join Group: 239.1.1.1"), 4);
    });
}

TEST(CpuRunner, AudioAndRateRules) {
    inSandbox([] {
        EncodeWorld w;
        const auto udp = probeNode("udp://239.1.1.1:5000");
        const auto file = probeNode("/media/clip.ts");
        const Args head = graphHead(udp, "[i:0x101]acopy;[i:0x100]scale=w=1280:h=720[s0]", "[s0]");
        const Args fileHead = concat(concat({"ffmpeg"}, file.args()),
                                     {"-filter_complex", "[0:v]scale=w=1280:h=720[s0]", "-map", "[s0]", "-map", "a:0"});
        // The default tail with some options replaced, removed ("") or added at the end.
        auto tail = [](std::vector<std::pair<std::string, std::string>> changes, Args added = {}) {
            Args t = encoderTail(out);
            for (const auto& [name, value] : changes) {
                auto it = std::find(t.begin(), t.end(), name);
                if (value.empty())
                    t.erase(it, it + 2);
                else
                    *(it + 1) = value;
            }
            t.insert(t.end() - 1, added.begin(), added.end());
            return t;
        };
        struct Case {
            const char* what;
            std::string uri;
            Json encode;
            Args expected;
        };
        const Case cases[] = {
            {"mp3: no audio profile",
             "udp://239.1.1.1:5000",
             {{"acodec", "mp4a.40.34"}},
             concat(head, tail({{"-acodec", "libmp3lame"}, {"-profile:a", ""}}))},
            {"aac_ltp: strict -2 after the container",
             "udp://239.1.1.1:5000",
             {{"acodec", "mp4a.40.4"}},
             concat(head, tail({{"-profile:a", "aac_ltp"}}, {"-strict", "-2"}))},
            {"vbr audio keeps its bit rate", "udp://239.1.1.1:5000", {{"aquality", "vbr"}}, concat(head, tail({}))},
            {"no video bit rate: constant quality",
             "udp://239.1.1.1:5000",
             {{"vbitrate", 0}, {"vquality", "18"}},
             [&] {
                 Args t = tail({{"-b:v", "0"}});
                 auto at = std::find(t.begin(), t.end(), "-b:a");
                 t.insert(at, {"-crf", "18"});
                 return concat(head, t);
             }()},
            {"copied audio leaves the graph",
             "udp://239.1.1.1:5000",
             {{"acodec", "passthru"}},
             concat(graphHead(udp, "[i:0x100]scale=w=1280:h=720", "0:i:0x101"),
                    tail({{"-acodec", "copy"}, {"-profile:a", ""}}))},
            {"copied audio of a file",
             "/media/clip.ts",
             {{"acodec", nullptr}},
             concat(fileHead, tail({{"-acodec", "copy"}, {"-profile:a", ""}}))},
        };
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            Json extra = {{"encode", c.encode}};
            RunArgs a;
            if (c.uri[0] == '/') a.mapFFmpeg = "a:0";
            if (c.encode.contains("vbitrate")) a.vBitrate = c.encode["vbitrate"];
            auto config = channel({{"uri", c.uri}}, Json::array({fullOutput("hd", extra)}));
            if (c.encode.contains("acodec") && c.encode["acodec"].is_null())
                (*config)["pipes"][0]["encode"]["acodec"] = nullptr;
            runCpu(w, c.uri[0] == '/' ? file : udp, config, a);
            const auto args = ChannelWorld::childArgs();
            ASSERT_EQ(args.size(), 1u) << c.what;
            EXPECT_EQ(args[0], c.expected) << c.what << "\n" << joined(args[0]);
        }
    });
}

TEST(CpuRunner, RefusedBeforeAnyChildStarts) {
    inSandbox([] {
        EncodeWorld w;
        const auto udp = probeNode("udp://239.1.1.1:5000");
        RunArgs noVideoId;
        noVideoId.vID = "";
        noVideoId.mapFFmpeg = "x.y";
        RunArgs programTrue = noVideoId;
        programTrue.mapFFmpeg = true;
        struct Case {
            const char* what;
            Json in0;
            Json extra;
            platform::ProbeResult input;
            RunArgs args;
            std::string message;  // part of the error's text
            // What FFmpeg would refuse is that output's own failure: the
            // runner returns, with the message on its one error line.
            bool refused = false;
        };
        const Case cases[] = {
            {"hevc has no CPU encoder",
             {{"uri", "udp://239.1.1.1:5000"}},
             {{"encode", {{"vcodec", "hevc"}}}},
             udp,
             {},
             "asks the video codec 'hevc', which has no CPU encoder",
             true},
            {"nor has hev1",
             {{"uri", "/media/a.ts"}},
             {{"encode", {{"vcodec", "hev1.1.6.L120.B0"}}}},
             probeNode("/media/a.ts"),
             {},
             "no CPU encoder",
             true},
            {"a program id that is no number",
             {{"uri", "udp://239.1.1.1:5000"}},
             Json::object(),
             udp,
             noVideoId,
             "program id 'x.y' is not a number",
             true},
            {"a program id true",
             {{"uri", "udp://239.1.1.1:5000"}},
             Json::object(),
             udp,
             programTrue,
             "program id 'True'",
             true},
            {"no vgop", {{"uri", "udp://239.1.1.1:5000"}}, {{"encode", {{"vgop", nullptr}}}}, udp, {}, "vgop"},
            {"no vgop on rtsp either",
             {{"uri", "rtsp://127.0.0.1/x"}},
             {{"encode", {{"vgop", nullptr}}}},
             probeNode("rtsp://127.0.0.1/x"),
             {},
             "vgop"},
            {"the probe built no node",
             {{"uri", "udp://239.1.1.1:5000"}},
             Json::object(),
             std::string(),
             {},
             "no input node"},
            {"nor a null one", {{"uri", "/media/a.ts"}}, Json::object(), std::monostate(), {}, "no input node"},
            {"udp without //", {{"uri", "udp:239.1.1.1"}}, Json::object(), udp, {}, "has no '://'"},
            {"no input url", {{"url", "udp://239.1.1.1:5000"}}, Json::object(), udp, {}, "uri"},
        };
        for (const auto& c : cases) {
            auto config = channel(c.in0, Json::array({fullOutput("hd", c.extra)}));
            expectNoChild(w.log, c.what, c.message, c.refused, [&] { runCpu(w, c.input, config, c.args); });
        }
        EXPECT_FALSE(w.channels.contains("ch1"));
        // One failure line for each refused output, none for the others.
        EXPECT_EQ(w.count("ERRO: FFmpeg Run Async"),
                  std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.refused; }));
        for (const auto& line : w.lines()) EXPECT_EQ(line.rfind("ffmpeg ", 0), std::string::npos) << line;
    });
}

TEST(CpuRunner, TheChildHasItsThreeStreamsAndIsRegistered) {
    inSandbox([] {
        EncodeWorld w;
        auto config = channel({{"uri", "udp://239.1.1.1:5000"}, {"miface", "127.0.0.1"}},
                              Json::array({fullOutput("hd", {{"dvr", true}}), fullOutput("sd")}));
        runCpu(w, probeNode("udp://239.1.1.1:5000"), config);

        auto pipes = sharedState::state().pipes.snapshot();
        ASSERT_EQ(pipes.size(), 2u);  // the runner's child, then the recorder
        const long long pid = pipes[0]->pid();
        Json record = w.fakeRecord(pid);
        EXPECT_EQ(record["argv"], Json(Args(pipes[0]->args().begin() + 1, pipes[0]->args().end())));
        // Standard input piped, standard output and error the service's own.
        ASSERT_EQ(record["fds"].size(), 3u) << record["fds"];
        EXPECT_EQ(record["fds"]["0"].get<std::string>().rfind("pipe:", 0), 0u) << record["fds"];
        EXPECT_EQ(record["fds"]["1"], ownDescriptor(1));
        EXPECT_EQ(record["fds"]["2"], ownDescriptor(2));

        auto entry = w.channels.at("ch1");
        EXPECT_EQ(entry->pidList, Json::array({pid}));
        EXPECT_TRUE(w.log.contains("UID: ch1, PID: " + std::to_string(pid)));
        EXPECT_EQ(w.playlist("ch1"),
                  "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=1000000\n../hd/chunks.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=1000000\n../sd/chunks.m3u8\n");
        // The recorder reads the output where it is published.
        EXPECT_EQ(pipes[1]->args()[2], out);
        EXPECT_EQ(entry->dvrPids.size(), 1u);
        // The membership of the input's group, on its interface, while the child runs.
        EXPECT_EQ(sharedState::state().threadsJoins.size(), 1u);
        EXPECT_TRUE(waitFor(kChildWait, [&] { return w.log.contains("Join Group: 239.1.1.1"); }));
        pipes[0]->kill();
        EXPECT_TRUE(waitFor(kChildWait, [&] { return w.log.contains("Leave Group: 239.1.1.1"); }));
    });
}

TEST(CpuRunner, NoFfmpegToStart) {
    inSandbox([] {
        EncodeWorld w(false);
        TempDir empty;
        ::setenv("PATH", empty.path().c_str(), 1);
        auto config = channel({{"uri", "udp://239.1.1.1:5000"}}, Json::array({fullOutput("hd", {{"dvr", true}})}));
        runCpu(w, probeNode("udp://239.1.1.1:5000"), config);
        auto lines = w.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2].rfind("ffmpeg -re -dn -i udp://239.1.1.1:5000", 0), 0u);
        EXPECT_EQ(lines.back(), "ERRO: FFmpeg Run Async");
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
        EXPECT_EQ(sharedState::state().threadsJoins.size(), 0u);
        EXPECT_FALSE(w.channels.contains("ch1"));
        EXPECT_FALSE(std::filesystem::exists(w.pathSRS + "/objs/nginx/html/ch1"));
    });
}

// The real ffmpeg takes every form of command line on a real input and gives
// the output the size, codecs, profile and level its settings ask.
TEST(CpuRunner, TheRealFfmpegProducesWhatTheOutputAsks) {
    inSandbox([] {
        EncodeWorld w(false);
        const std::string clip = w.dir / "clip.ts";
        makeClip(clip, 2, "320x180");
        struct Case {
            const char* what;
            std::string uri;  // the channel's input
            Json extra;
            RunArgs args;
            int width, height;
            std::string profile, audio;
            int level;
            std::string audioProfile;  // "" when the codec has none
        };
        // Small pictures keep the encoding quick.
        RunArgs small;
        small.w = 480;
        small.h = 270;
        RunArgs byProgramFit;
        byProgramFit.vID = "";
        byProgramFit.aID = "";
        byProgramFit.w = -1;
        byProgramFit.h = 90;
        RunArgs fileMap = small;
        fileMap.mapFFmpeg = "a:0";
        const Json baseline = {{"encode", {{"vcodec", "avc1.42e01e"}, {"acodec", "mp4a.40.34"}}},
                               {"decode", {{"vdecoder", "x264"}, {"vmode", "yadif"}}}};
        const Json mainCopy = {{"encode", {{"vcodec", "avc1.4d401f"}, {"acodec", "passthru"}}}};
        const Json ltp = {{"encode", {{"vcodec", "avc1.640032"}, {"acodec", "mp4a.40.4"}, {"aquality", "vbr"}}}};
        const Case cases[] = {
            {"graph form by stream ids",
             "udp://239.1.1.1:5000",
             Json::object(),
             {},
             1280,
             720,
             "High",
             "aac",
             40,
             "LC"},
            {"graph form by program, deinterlaced, mp3", "udp://239.1.1.1:5000", baseline, byProgramFit, 160, 90,
             "Constrained Baseline", "mp3", 30, ""},
            {"graph form, copied audio", "srt://127.0.0.1:9000", mainCopy, small, 480, 270, "Main", "aac", 31, "LC"},
            {"chain form of a file, aac_ltp", clip, ltp, fileMap, 480, 270, "High", "aac", 50, "LTP"},
        };
        int n = 0;
        for (const auto& c : cases) {
            sharedState::state().pipes.clear();
            const std::string target = w.dir / ("out" + std::to_string(n++) + ".flv");
            RunArgs a = c.args;
            a.target = target;
            // The input node as the probe would give it, on the clip: only the
            // URL differs, the form follows the channel's scheme.
            platform::InputNode node = probeNode(c.uri);
            node.inputUrl = clip;
            node.inputOptions.erase(node.inputOptions.begin());  // no real-time pace
            runCpu(w, node, channel({{"uri", c.uri}}, Json::array({fullOutput("hd", c.extra)})), a);
            auto pipes = sharedState::state().pipes.snapshot();
            ASSERT_EQ(pipes.size(), 1u) << c.what;
            auto status = pipes[0]->waitFor(kChildWait);
            ASSERT_TRUE(status.has_value()) << c.what;
            EXPECT_EQ(*status, 0) << c.what << ": " << joined(pipes[0]->args());
            Json streams = probeStreams(target);
            Json video = streamOf(streams, "video");
            Json audio = streamOf(streams, "audio");
            ASSERT_FALSE(video.is_null()) << c.what << ": " << streams;
            ASSERT_FALSE(audio.is_null()) << c.what << ": " << streams;
            EXPECT_EQ(video["codec_name"], "h264") << c.what;
            EXPECT_EQ(video["width"], c.width) << c.what;
            EXPECT_EQ(video["height"], c.height) << c.what;
            EXPECT_EQ(video["profile"], c.profile) << c.what;
            EXPECT_EQ(video["level"], c.level) << c.what;
            EXPECT_EQ(audio["codec_name"], c.audio) << c.what;
            if (!c.audioProfile.empty()) {
                EXPECT_EQ(audio["profile"], c.audioProfile) << c.what;
            }
        }
    });
}

namespace {

// An RTSP server that answers OPTIONS and DESCRIBE (one H.264 track) and
// keeps the Transport header of the first SETUP, which it refuses.
class RtspStub {
public:
    explicit RtspStub(int port) : listener_(port) {
        if (listener_.ok()) thread_ = std::thread([this] { serve(); });
    }
    ~RtspStub() {
        ::shutdown(listener_.fd(), SHUT_RDWR);  // ends a pending accept
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return listener_.ok(); }
    std::string transport() {
        std::lock_guard<std::mutex> lock(mutex_);
        return transport_;
    }

private:
    static std::string header(const std::string& request, const std::string& name) {
        auto at = request.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        at += name.size() + 4;
        return request.substr(at, request.find("\r\n", at) - at);
    }
    void serve() {
        int c = ::accept(listener_.fd(), nullptr, nullptr);
        if (c < 0) return;
        std::string buffer;
        char chunk[2048];
        for (;;) {
            auto end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            const std::string request = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            const std::string cseq = "CSeq: " + header(request, "CSeq") + "\r\n";
            std::string reply;
            if (request.rfind("OPTIONS", 0) == 0) {
                reply = "RTSP/1.0 200 OK\r\n" + cseq + "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
            } else if (request.rfind("DESCRIBE", 0) == 0) {
                const std::string sdp =
                    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=stub\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
                reply = "RTSP/1.0 200 OK\r\n" + cseq + "Content-Base: rtsp://127.0.0.1:8554/live/\r\n" +
                        "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
                        sdp;
            } else {
                if (request.rfind("SETUP", 0) == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (transport_.empty()) transport_ = header(request, "Transport");
                }
                reply = "RTSP/1.0 461 Unsupported Transport\r\n" + cseq + "\r\n";
            }
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }
    Listener listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::string transport_;
};

}  // namespace

TEST(CpuRunner, AnRtspInputIsReadOverTcp) {
    inSandbox([] {
        EncodeWorld w(false);
        RtspStub server(8554);
        ASSERT_TRUE(server.ok());
        const std::string uri = "rtsp://127.0.0.1:8554/live";
        RunArgs a;
        a.mapFFmpeg = "a:0";
        a.target = w.dir / "out.flv";
        runCpu(w, probeNode(uri), channel({{"uri", uri}}, Json::array({fullOutput("hd")})), a);
        ASSERT_EQ(sharedState::state().pipes.size(), 1u);
        ASSERT_TRUE(waitFor(kChildWait, [&] { return !server.transport().empty(); }));
        EXPECT_EQ(server.transport().rfind("RTP/AVP/TCP;", 0), 0u) << server.transport();
        sharedState::state().pipes.snapshot()[0]->kill();
    });
}
