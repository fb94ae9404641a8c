// The mapped option values against the real encoder: each CPU video row and
// each audio row that this machine's ffmpeg can encode is used for one second
// of test signal, published as FLV like the runners do, and ffprobe must find
// the codec, profile and level that the row stands for.
//
// Rows the encoder here cannot serve:
// - "hevc" and the "hev1." identifiers on "CPU": the mapping gives no CPU
//   encoder for HEVC at all (three empty values), so there is nothing to run.
// - every "GPU" row (h264_nvenc, hevc_nvenc): there is no NVIDIA GPU here;
//   those rows are checked by table only (sets_test).
// - "mp4a.40.5" and "mp4a.40.29" (libfdk_aac): Debian's ffmpeg is built
//   without the non-free Fraunhofer encoder; the rows run when it is present.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "pelk/vum/dak/sets/sets.hpp"
#include "platform/process.hpp"
#include "support.hpp"

namespace {

using pelk::vum::dak::platform::ChildProcess;
using pelk::vum::dak::platform::Json;
using pelk::vum::dak::platform::makeRecord;
using pelk::vum::dak::platform::Record;
using pelk::vum::dak::platform::Redirect;
using pelk::vum::dak::platform::StartOptions;
using pelk::vum::dak::platform::textForm;
using namespace pelk::vum::dak::sets;
using vumdak::test::CapturedLog;
using vumdak::test::readFile;
using vumdak::test::TempDir;

// Runs a program of the search path in dir as a real child, standard output
// into outName, and returns its exit status; its error output is kept for
// the failure message.
int runIn(const TempDir& dir, std::vector<std::string> args, const std::string& outName, std::string& errors) {
    StartOptions options;
    options.args = std::move(args);
    options.cwd = dir.path();
    options.in = Redirect::null();
    options.out = Redirect::file(dir / outName, false);
    options.err = Redirect::file(dir / "errors.txt", false);
    int status = ChildProcess::start(options)->wait();
    errors = readFile(dir / "errors.txt");
    return status;
}

// codec_name, profile and level of the first stream of one kind ("v", "a").
Json probeStream(const TempDir& dir, const std::string& file, const char* kind) {
    std::string errors;
    int status = runIn(dir,
                       {"ffprobe", "-v", "error", "-select_streams", std::string(kind) + ":0", "-show_entries",
                        "stream=codec_name,profile,level,pix_fmt", "-of", "json", file},
                       "probe.json", errors);
    EXPECT_EQ(status, 0) << errors;
    Json report = Json::parse(readFile(dir / "probe.json"), nullptr, false);
    if (!report.contains("streams") || report["streams"].empty()) return Json::object();
    return report["streams"][0];
}

Record outputWith(const Json& encode) {
    return makeRecord({{"in", Json::array({{{"uri", "udp://239.1.1.1:5000"}}})},
                       {"out", Json::array({{{"type", "rtmp"}}})},
                       {"pipes", Json::array({{{"name", "o0"}, {"encode", encode}}})}});
}

bool encoderAvailable(const TempDir& dir, const std::string& name) {
    std::string errors;
    if (runIn(dir, {"ffmpeg", "-hide_banner", "-encoders"}, "encoders.txt", errors) != 0) return false;
    return readFile(dir / "encoders.txt").find(" " + name + " ") != std::string::npos;
}

TEST(setsEncode, CpuVideoRowsGiveTheirProfileAndLevel) {
    struct Row {
        const char* vcodec;
        Json vmode;
        Json vquality;
        const char* profile;  // as ffprobe names it
        int level;            // level_idc
    };
    // Every x264 preset and a few quality forms come along on the way. The
    // profile is a ceiling for x264: "ultrafast" leaves out the tools of the
    // higher profiles and then writes a Constrained Baseline stream even under
    // "high", so it rides with a baseline row.
    const std::vector<Row> rows = {
        {"avc1.42e01e", "ultrafast", 18, "Constrained Baseline", 30},
        {"avc1.42e01f", "slower", "20", "Constrained Baseline", 31},
        {"avc1.4d401f", "slow", 22.7, "Main", 31},
        {"avc1.4d4028", "medium", 23, "Main", 40},
        {"avc1.640028", "fast", 24, "High", 40},
        {"avc1.640029", "faster", 26, "High", 41},
        {"avc1.64002a", "veryfast", 28, "High", 42},
        {"avc1.640032", "superfast", 30, "High", 50},
        {"avc1.640033", "veryslow", "cbr", "High", 51},
        {"auto", "auto", nullptr, "Main", 31},
        {"passthru", "hq", 23, "Main", 31},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.vcodec);
        TempDir dir;
        CapturedLog log;
        auto record = outputWith({{"vcodec", row.vcodec}, {"vmode", row.vmode}, {"vquality", row.vquality}});
        const VideoCodec video = setVideoCodec(record, 0, "CPU", log.logger());
        const Json preset = setVideoPreset(record, 0, "CPU", log.logger());
        const Json crf = setVideoQuality(record, 0, "CPU", log.logger());
        std::string errors;
        int status = runIn(dir,
                           {"ffmpeg",
                            "-hide_banner",
                            "-nostdin",
                            "-loglevel",
                            "error",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc=duration=1:size=320x240:rate=25",
                            "-vcodec",
                            textForm(video.codec),
                            "-profile:v",
                            textForm(video.profile),
                            "-level",
                            textForm(video.level),
                            "-preset",
                            textForm(preset),
                            "-crf",
                            textForm(crf),
                            "-pix_fmt",
                            "yuv420p",
                            "-f",
                            "flv",
                            "out.flv"},
                           "ffmpeg.txt", errors);
        ASSERT_EQ(status, 0) << errors;
        const Json stream = probeStream(dir, "out.flv", "v");
        EXPECT_EQ(stream.value("codec_name", ""), "h264");
        EXPECT_EQ(stream.value("profile", ""), row.profile);
        EXPECT_EQ(stream.value("level", -1), row.level);
        EXPECT_EQ(stream.value("pix_fmt", ""), "yuv420p");
    }
}

TEST(setsEncode, AudioRowsGiveTheirCodecAndProfile) {
    struct Row {
        Json acodec;
        Json aquality;
        const char* rate;
        const char* codecName;  // as ffprobe names them
        const char* profile;    // empty: ffprobe reports none worth testing
    };
    const std::vector<Row> rows = {
        {"mp4a.40.2", "cbr", "128k", "aac", "LC"},
        // ffmpeg's encoder writes the MPEG-2 low-complexity profile as the same
        // LC bitstream, so the probe reads it as LC
        {"mp4a.67", "cbr", "128k", "aac", "LC"},
        {"mp4a.40.4", "cbr", "128k", "aac", "LTP"},
        {"mp4a.40.1", "cbr", "128k", "aac", "Main"},
        {"mp4a.40.5", "cbr", "64k", "aac", "HE-AAC"},
        {"mp4a.40.29", "cbr", "48k", "aac", "HE-AACv2"},
        {"mp4a.40.34", "vbr", "4", "mp3", ""},
        {"mp4a.40.34", "cbr", "128k", "mp3", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.acodec.dump());
        TempDir dir;
        CapturedLog log;
        auto record = outputWith({{"acodec", row.acodec}, {"aquality", row.aquality}});
        const AudioCodec audio = setAudioCodec(record, 0, log.logger());
        const std::string rateOption = "-" + textForm(setAudioQuality(record, 0, log.logger())) + ":a";
        if (!encoderAvailable(dir, textForm(audio.codec))) {
            std::cout << "not served here: " << textForm(row.acodec) << " needs " << textForm(audio.codec)
                      << ", which this ffmpeg does not have\n";
            continue;
        }
        std::vector<std::string> args = {"ffmpeg",
                                         "-hide_banner",
                                         "-nostdin",
                                         "-loglevel",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440:duration=1:sample_rate=44100",
                                         "-ac",
                                         "2",
                                         "-acodec",
                                         textForm(audio.codec)};
        // The runners give no profile option when the encoder takes none, and
        // ffmpeg refuses the long-term-prediction profile without -strict -2.
        if (textForm(audio.profile) != "") {
            args.insert(args.end(), {"-profile:a", textForm(audio.profile)});
        }
        if (textForm(audio.profile) == "aac_ltp") args.insert(args.end(), {"-strict", "-2"});
        args.insert(args.end(), {rateOption, row.rate, "-f", "flv", "out.flv"});
        std::string errors;
        ASSERT_EQ(runIn(dir, args, "ffmpeg.txt", errors), 0) << errors;
        const Json stream = probeStream(dir, "out.flv", "a");
        EXPECT_EQ(stream.value("codec_name", ""), row.codecName);
        if (*row.profile) {
            EXPECT_EQ(stream.value("profile", ""), row.profile);
        }
    }
}

TEST(setsEncode, PassthruCopiesTheInputAudio) {
    TempDir dir;
    std::string errors;
    ASSERT_EQ(runIn(dir,
                    {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1",
                     "-acodec", "libmp3lame", "-f", "flv", "source.flv"},
                    "ffmpeg.txt", errors),
              0)
        << errors;
    for (const Json& acodec : {Json("passthru"), Json(nullptr), Json(""), Json(" ")}) {
        SCOPED_TRACE(acodec.dump());
        CapturedLog log;
        const AudioCodec audio = setAudioCodec(outputWith({{"acodec", acodec}}), 0, log.logger());
        ASSERT_EQ(textForm(audio.profile), "");
        ASSERT_EQ(runIn(dir,
                        {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", "source.flv",
                         "-acodec", textForm(audio.codec), "-f", "flv", "out.flv"},
                        "ffmpeg.txt", errors),
                  0)
            << errors;
        EXPECT_EQ(probeStream(dir, "out.flv", "a").value("codec_name", ""), "mp3");
    }
}

}  // namespace
