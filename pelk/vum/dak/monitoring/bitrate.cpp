#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "pelk/vum/dak/dvr/dvr.hpp"
#include "pelk/vum/dak/monitoring/monitoring.hpp"
#include "platform/files.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::monitoring {

using platform::Error;
using platform::Json;
using platform::Record;

namespace {

constexpr const char* reportFile = "probes/teste.json";
constexpr const char* zeroLine = "Bitrate: 0 / AUDIO Bitrate: 0 / VIDEO Bitrate: 0";

// What one visit measured; every visit starts from these values.
struct Measured {
    long long bitRate = 0;
    Json vBitRate = 0;
    Json aBitRate = 0;
    std::optional<double> fps;
    std::optional<std::string> resolution;
};

// x rounded to 2 decimal places from its exact binary value, an exact tie
// going to the even digit: the correctly rounded decimal text, read back.
double roundTo2(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", x);
    return std::strtod(text, nullptr);
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// The video steps stop at the first that fails; what was set before stays,
// but the video rate then reads 10000.
void measureVideo(const Json& stream, Measured& m) {
    try {
        m.vBitRate = stream.at("bit_rate");
        auto parts = splitAt(platform::textForm(stream.at("avg_frame_rate")), '/');
        if (parts.size() < 2) throw Error("a frame rate without '/'");
        long long numerator = platform::integerOf(Json(parts[0]));
        long long denominator = platform::integerOf(Json(parts[1]));
        if (denominator == 0) throw Error("a frame rate over 0");
        m.fps = roundTo2(static_cast<double>(numerator) / static_cast<double>(denominator));
        m.resolution = platform::textForm(stream.at("width")) + "x" + platform::textForm(stream.at("height"));
    } catch (...) {
        m.vBitRate = 10000;
    }
}

// A stream rate in the fallback sum: a text by its integer value; a value
// that is no integer counts nothing.
long long rateOf(const Json& rate) {
    return platform::orFallback(0LL, [&] { return platform::integerOf(rate); });
}

Measured measure(const Json& probe) {
    Measured m;
    for (const auto& stream : probe.at("streams")) {
        const Json& type = stream.at("codec_type");
        if (type == "video") {
            measureVideo(stream, m);
        } else if (type == "audio") {
            try {
                m.aBitRate = stream.at("bit_rate");
            } catch (...) {
                m.aBitRate = 10000;
            }
        }
        try {
            m.bitRate = platform::integerOf(probe.at("format").at("bit_rate"));
        } catch (...) {
            m.bitRate = rateOf(m.aBitRate) + rateOf(m.vBitRate);
        }
    }
    return m;
}

// Writes keys of output i's status record in the given order, each as it
// stands. The record must exist: an output without one fails the visit.
void writeStatus(const Record& settings, std::size_t i, const std::vector<std::pair<const char*, Json>>& values) {
    platform::locked([&] {
        Json& status = settings->at("pipes").at(i).at("out");
        if (!status.is_object()) throw Error("an output status that is no record");
        for (const auto& [key, value] : values) status[key] = value;
    });
}

// Starts the probe of one published output and waits for it, bounded. False
// when it was still running at the bound: then it and its descendants have
// been killed.
bool probeOutput(const std::string& outFilename, std::chrono::milliseconds probeLimit) {
    platform::StartOptions options;
    options.args = {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", outFilename};
    // Like every working file of the service, readable by the service alone.
    platform::createPrivateFile(reportFile);
    options.out = platform::Redirect::file(reportFile, false);
    auto prober = platform::ChildProcess::start(options);
    if (prober->waitFor(probeLimit)) return true;
    // A prober that ends right at the bound is not killed: its report is read.
    return !prober->signalTree(SIGKILL);
}

// The address a replacement recorder reads when the one it replaces is not
// known by its handle: the DVR-only channels publish on the second port.
std::string fallbackSource(const sharedState::Entry& entry, const std::string& uid, const std::string& name,
                           const std::string& outFilename) {
    std::string typeRun = platform::locked([&] { return entry->typeRun; });
    return typeRun == "onlyDVR" ? "rtmp://127.0.0.1:1925/" + uid + "/" + name : outFilename;
}

// Tests every recorder of the channel through its own handle and replaces
// each one that has ended by a recorder of the same output, reading the same
// source.
void watchRecorders(Logger& logger, Channels& channels, const sharedState::Entry& entry, const Record& settings,
                    const std::string& uid, const std::string& outFilename, const std::string& nameResolution) {
    const Json dvrPids = platform::locked([&] { return entry->dvrPids; });
    for (const auto& id : dvrPids) {
        auto recorder = dvr::recorderOf(uid, platform::integerOf(id));
        if (recorder && !recorder->poll()) {
            logger.debug("DVR em funcionamento");
            continue;
        }
        logger.debug("ERRO: DVR. Iniciando novo processo de gravação.");
        platform::locked([&] {
            auto& list = entry->dvrPids;
            for (auto it = list.begin(); it != list.end(); ++it)
                if (*it == id) {
                    list.erase(it);
                    break;
                }
        });
        std::string source = fallbackSource(entry, uid, nameResolution, outFilename);
        std::string name = nameResolution;
        if (recorder) {
            dvr::forgetRecorder(recorder);
            if (auto recorded = dvr::recordedOutput(*recorder)) {
                source = recorded->source;
                name = recorded->name;
            }
        }
        // Decided on the entry as it is when the recorder would start, not
        // as the pass read it: a start with `live` false or the output's
        // `dvr` false, and the stop after it, end the recording for good.
        dvr::ffmpegRunDVR(settings, source, name, channels, logger, nullptr, true);
    }
}

void visitOutput(Logger& logger, Channels& channels, const sharedState::Entry& entry, const Record& settings,
                 const std::string& uid, std::size_t i, std::chrono::milliseconds probeLimit) {
    auto output = [&] { return platform::locked([&] { return settings->at("pipes").at(i); }); };
    const Json name = output().at("name");
    const std::string nameResolution = platform::textOf(name);
    const std::string outFilename = "rtmp://127.0.0.1:1915/" + uid + "/" + nameResolution;

    if (!probeOutput(outFilename, probeLimit)) {
        writeStatus(settings, i, {{"bitrate", 0}, {"vbitrate", 0}, {"abitrate", 0}, {"name", name}});
        logger.debug(zeroLine);
    } else {
        const Measured m = measure(Json::parse(platform::readTextFile(reportFile)));
        if (m.bitRate == 0) {
            writeStatus(settings, i, {{"bitrate", 0}, {"vbitrate", 0}, {"abitrate", 0}, {"name", name}});
            logger.debug(zeroLine);
        } else {
            writeStatus(settings, i,
                        {{"bitrate", m.bitRate},
                         {"vbitrate", m.vBitRate},
                         {"abitrate", m.aBitRate},
                         {"name", name},
                         {"vfps", m.fps ? Json(*m.fps) : Json(0)},
                         {"vresolution", m.resolution ? Json(*m.resolution) : Json(nullptr)}});
            logger.debug("Bitrate: " + std::to_string(m.bitRate) + "/ AUDIO Bitrate: " +
                         platform::textForm(m.aBitRate) + "/ VIDEO Bitrate: " + platform::textForm(m.vBitRate));
            logger.debug("FPS: " + (m.fps ? platform::decimalForm(*m.fps) : std::string("0")) +
                         " / Resolution: " + m.resolution.value_or("None"));
        }
    }

    if (platform::equalsTrue(output().at("dvr")))
        watchRecorders(logger, channels, entry, settings, uid, outFilename, nameResolution);
}

void visitChannel(Logger& logger, Channels& channels, const std::string& uid, std::chrono::milliseconds probeLimit) {
    sharedState::Entry entry = channels.find(uid);
    if (!entry) return;
    const Record settings = platform::locked([&] { return entry->settings; });
    if (!platform::equalsTrue(platform::at(settings, "live"))) return;
    logger.debug("Monitorando Bitrate: UID = " + uid);
    const Json pipes = platform::at(settings, "pipes");
    // Nothing else reads it; a copy keeps it apart from the record, which
    // other threads go on changing.
    platform::locked([&] { *sharedState::state().monitoringPIPES = pipes; });
    const std::size_t count = pipes.is_array() ? pipes.size() : throw Error("the outputs of " + uid + " are no list");
    for (std::size_t i = 0; i < count; ++i) visitOutput(logger, channels, entry, settings, uid, i, probeLimit);
}

// The wait after a cycle; a value that is no number of seconds of 0 or more
// ends the thread.
void waitTimeBitrate() {
    const Json seconds = platform::locked([] { return sharedState::state().timeBitrate; });
    if (!seconds.is_number() || !std::isfinite(seconds.get<double>()) || seconds.get<double>() < 0)
        throw Error("timeBitrate " + platform::itemForm(seconds) + " is no number of seconds");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds.get<double>()));
}

}  // namespace

void monitoringBitrateCycle(Logger& logger, Channels& channels, std::chrono::milliseconds probeLimit) {
    if (channels.contains("testeUID")) {
        channels.erase("testeUID");
        return;
    }
    // Each channel under a guard of its own: a broken entry (a start still
    // under way, an output without its status record) is logged and the
    // channels after it are still monitored.
    for (const auto& uid : channels.keys())
        platform::guard(logger, "ERRO: não conseguiu acessar chaves.",
                        [&] { visitChannel(logger, channels, uid, probeLimit); });
}

void monitoringBitrate(Logger& logger, Channels& channels) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (;;) {
        monitoringBitrateCycle(logger, channels);
        waitTimeBitrate();
    }
}

}  // namespace pelk::vum::dak::monitoring
