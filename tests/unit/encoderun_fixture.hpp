// Channels of the transcoding flow for its tests: a full output on the CPU
// and its channel record, the input nodes the probe gives per scheme, the
// command line the CPU runner builds for the default output, the stand-in
// ffmpeg that records how it was started, and a small real clip with known
// program and stream ids.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "platform/command.hpp"

namespace vumdak::test {

using Args = std::vector<std::string>;
using pelk::vum::dak::platform::Json;

// An output with audio and video on the CPU; extra is merged into it (a null
// in extra removes that key).
inline Json fullOutput(const std::string& name, const Json& extra = Json::object()) {
    Json o = {{"name", name},
              {"dvr", false},
              {"vbitrate", 1000000},
              {"abitrate", 128000},
              {"vprogram", "1.256"},
              {"aprogram", "1.257"},
              {"decode", {{"vdecoder", "x264"}}},
              {"scale", {{"vscaler", "x264"}, {"vaspect", "stretch"}, {"vwidth", 1280}, {"vheight", 720}}},
              {"encode",
               {{"vencoder", "x264"},
                {"vbitrate", 900000},
                {"abitrate", 96000},
                {"acodec", "mp4a.40.2"},
                {"vcodec", "avc1.640028"},
                {"aquality", "cbr"},
                {"vquality", 23},
                {"vmode", "veryfast"},
                {"vgop", 50}}}};
    o.merge_patch(extra);
    return o;
}

// The same output on the GPU: NVENC words with the GPU index 1, NVENC
// quality and preset names.
inline Json gpuFullOutput(const std::string& name, const Json& extra = Json::object()) {
    Json o = fullOutput(name, {{"decode", {{"vdecoder", "nvenc"}}},
                               {"scale", {{"vscaler", "npp"}}},
                               {"encode", {{"vencoder", "nvenc.1"}, {"vquality", "cbr"}, {"vmode", "fast"}}}});
    o.merge_patch(extra);
    return o;
}

inline pelk::vum::dak::platform::Record channel(const Json& in0, const Json& pipes, const Json& outType = "rtmp",
                                                const std::string& uid = "ch1") {
    return pelk::vum::dak::platform::makeRecord({{"uid", uid},
                                                 {"live", false},
                                                 {"packetizer", "x"},
                                                 {"in", Json::array({in0})},
                                                 {"out", Json::array({{{"type", outType}}})},
                                                 {"pipes", pipes}});
}

// The input node the probe builds for a URI (fifoSize 1000, the world's).
inline pelk::vum::dak::platform::InputNode probeNode(const std::string& uri, const std::string& addr = "127.0.0.1") {
    namespace platform = pelk::vum::dak::platform;
    const std::string scheme = platform::schemeOf(uri);
    if (scheme == "udp")
        return {uri + "?localaddr=" + addr + "&overrun_nonfatal=1&fifo_size=1000", {{"re", {}}, {"dn", {}}}};
    if (scheme == "srt") return {uri + "?mode=listener", {{"re", {}}, {"dn", {}}}};
    if (scheme == "rtsp") return {uri + "?overrun_nonfatal=1&fifo_size=1000", {{"dn", {}}}};
    if (platform::isLocalMedia(uri)) return {uri, {{"re", {}}, {"dn", {}}}};
    return {uri + "?overrun_nonfatal=1&fifo_size=1000", {{"re", {}}, {"dn", {}}}};
}

// The output options from "-vcodec" on for the default output.
inline Args encoderTail(const std::string& target, const std::string& f = "flv") {
    return {"-vcodec", "libx264",     "-profile:v", "high",   "-level",     "4.0",     "-preset", "veryfast", "-g",
            "50",      "-keyint_min", "30",         "-async", "1",          "-vsync",  "-1",      "-b:v",     "900000",
            "-b:a",    "96000",       "-acodec",    "aac",    "-profile:a", "aac_low", "-f",      f,          target};
}

// The NVENC options from "-vcodec" on for the default GPU output, as the
// runner of one output gives them.
inline Args nvencTail(const std::string& target, const std::string& f = "flv") {
    return {"-vcodec",     "h264_nvenc", "-profile:v", "2",   "-level",     "40",      "-preset", "3",      "-g",  "50",
            "-keyint_min", "30",         "-async",     "1",   "-vsync",     "-1",      "-b:v",    "900000", "-rc", "2",
            "-b:a",        "96000",      "-acodec",    "aac", "-profile:a", "aac_low", "-f",      f,        target};
}

// The value after the first occurrence of option in args; "" when absent.
inline std::string valueOf(const Args& args, const std::string& option) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) return args[i + 1];
    return {};
}

inline Args concat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An argument list with option values replaced (a value "" removes the
// option) and options added before its last argument, the target.
inline Args withOptions(Args args, const std::vector<std::pair<std::string, std::string>>& changes,
                        const Args& added = {}) {
    for (const auto& [name, value] : changes) {
        auto it = std::find(args.begin(), args.end(), name);
        if (it == args.end()) throw std::invalid_argument("no option " + name + " to change");
        if (value.empty())
            args.erase(it, it + 2);
        else
            *(it + 1) = value;
    }
    args.insert(args.end() - 1, added.begin(), added.end());
    return args;
}

// The line that a refused output leaves in the service log, as a child that
// could not be started does; its reason goes to standard error, after
// refusalPrefix.
inline const std::string refusalLine = "ERRO: FFmpeg Run Async";
inline const std::string refusalPrefix = "vum-dak: FFmpeg Run Async: ";

// The lines of outputs refused before their child was built.
inline long refusalLines(const CapturedLog& log) {
    const auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), refusalLine);
}

// The reasons of refused outputs in a text of standard error, one a line.
inline std::vector<std::string> refusalReasons(const std::string& standardError) {
    std::vector<std::string> reasons;
    for (const auto& line : splitLines(standardError))
        if (line.rfind(refusalPrefix, 0) == 0) reasons.push_back(line.substr(refusalPrefix.size()));
    return reasons;
}

// What this process writes to standard error while work runs (the children
// it starts meanwhile write there too).
template <class F>
std::string standardErrorOf(F&& work) {
    ::testing::internal::CaptureStderr();
    try {
        work();
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    return ::testing::internal::GetCapturedStderr();
}

// Runs a runner that must start no child. Either it ends with an error whose
// text holds message, or, when the output is refused (what FFmpeg would
// refuse), it returns, its last line is "ERRO: FFmpeg Run Async" and the one
// reason on standard error holds message.
template <class F>
void expectNoChild(const CapturedLog& log, const std::string& what, const std::string& message, bool refused, F&& run) {
    const auto before = log.lines().size();
    const std::string standardError = standardErrorOf([&] {
        try {
            run();
            EXPECT_TRUE(refused) << what << ": no error";
        } catch (const std::exception& e) {
            EXPECT_FALSE(refused) << what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << what << ": " << e.what();
        }
    });
    const auto lines = log.lines();
    const auto reasons = refusalReasons(standardError);
    if (refused) {
        ASSERT_GT(lines.size(), before) << what;
        EXPECT_EQ(lines.back(), refusalLine) << what;
        ASSERT_EQ(reasons.size(), 1u) << what << ": " << standardError;
        EXPECT_NE(reasons[0].find(message), std::string::npos) << what << ": " << reasons[0];
    } else {
        EXPECT_EQ(reasons, std::vector<std::string>{}) << what;
    }
    EXPECT_EQ(pelk::vum::dak::sharedState::state().pipes.size(), 0u) << what;
}

// The world of a runner test: the values of `init` that the runners read,
// and, with fake, the stand-in ffmpeg first on PATH, recording into a folder.
struct EncodeWorld : ChannelWorld {
    TempDir records;

    explicit EncodeWorld(bool fake = true) {
        auto& s = pelk::vum::dak::sharedState::state();
        s.keyint_min = 30;
        s.a_sync = 1;
        s.v_sync = -1;
        s.typeTranscoder = "CPU";
        s.threadsJoins.clear();
        if (fake) {
            prependPath(VUMDAK_FAKE_DIR);
            ::setenv("FAKE_FFMPEG_DIR", records.path().c_str(), 1);
        }
    }

    // What the stand-in recorded for the child pid.
    Json fakeRecord(long long pid) const {
        const std::string path = records / (std::to_string(pid) + ".json");
        waitFor(kChildWait, [&] { return std::filesystem::exists(path); });
        return Json::parse(readFile(path));
    }
};

// The stand-in ffmpeg at an absolute program path, through a folder of its
// own bind-mounted over the program's folder for the rest of the test's
// mount namespace (inSandbox); the folder's other programs are hidden then.
class StandInProgram {
public:
    explicit StandInProgram(const std::string& program) {
        const std::string folder = std::filesystem::path(program).parent_path();
        const std::string name = std::filesystem::path(program).filename();
        std::filesystem::create_symlink(std::string(VUMDAK_FAKE_DIR) + "/ffmpeg", dir_ / name);
        ok_ = ::mount(dir_.path().c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (ok_) folder_ = folder;
    }
    ~StandInProgram() {
        if (ok_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    TempDir dir_;
    std::string folder_;
    bool ok_ = false;
};

// What this process's descriptor fd points at, as a child that inherits it
// sees it.
inline std::string descriptorTarget(int fd) {
    char target[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
}

// Runs a command to its end with its output thrown away; its exit code.
inline int run(const Args& args) {
    auto child = pelk::vum::dak::platform::ChildProcess::start(
        {args, {}, {}, {}, pelk::vum::dak::platform::Redirect::null(), pelk::vum::dak::platform::Redirect::null()});
    return child->wait();
}

// A clip of testsrc and a sine as MPEG-TS: program 1 with video pid 0x100
// and audio pid 0x101, at 25 frames per second.
inline void makeClip(const std::string& path, int seconds, const std::string& size = "640x360") {
    Args args = {"ffmpeg", "-y",    "-f", "lavfi",      "-i", "testsrc=size=" + size + ":rate=25",
                 "-f",     "lavfi", "-i", "sine=f=440", "-t", std::to_string(seconds)};
    std::istringstream rest(
        "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -mpegts_service_id 1 "
        "-mpegts_pmt_start_pid 4096 -mpegts_start_pid 256 -f mpegts");
    for (std::string a; rest >> a;) args.push_back(a);
    args.push_back(path);
    run(args);
}

// The streams of a media file as ffprobe reports them.
inline Json probeStreams(const std::string& path) {
    TempDir dir;
    auto child = pelk::vum::dak::platform::ChildProcess::start(
        {{"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", path},
         {},
         {},
         {},
         pelk::vum::dak::platform::Redirect::file(dir / "report.json"),
         pelk::vum::dak::platform::Redirect::null()});
    if (child->wait() != 0) return Json::array();
    return Json::parse(readFile(dir / "report.json")).value("streams", Json::array());
}

// The first stream of a kind ("video", "audio") in a probe; null when none.
inline Json streamOf(const Json& streams, const std::string& kind) {
    for (const auto& s : streams)
        if (s.value("codec_type", "") == kind) return s;
    return nullptr;
}

}  // namespace vumdak::test
