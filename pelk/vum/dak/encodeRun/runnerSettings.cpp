#include "pelk/vum/dak/encodeRun/runnerSettings.hpp"

#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/sets/sets.hpp"
#include "platform/command.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::encodeRun {

using platform::at;
using platform::Error;

namespace {

Json firstInput(const Record& config) { return at(at(config, "in"), std::size_t{0}); }

}  // namespace

const Json& need(const std::optional<Json>& value, const char* name) {
    if (!value) throw Error(std::string("the output's ") + name + " is unset: its settings step failed");
    return *value;
}

void readInputUrl(const Record& config, RunnerSettings& s) { s.path = at(firstInput(config), "uri"); }

void readOutputName(const Record& config, std::size_t i, RunnerSettings& s) {
    s.nameResolution = at(at(at(config, "pipes"), i), "name");
}

void readScheme(RunnerSettings& s) { s.typePath = platform::schemeOf(platform::textOf(need(s.path, "input URL"))); }

void startInterlaceFlag(RunnerSettings& s) { s.isInterlaced = 0; }

void codecGroup(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s,
                bool setEncoder) {
    platform::guard(logger, "ERRO: Set Audio e Video Codecs", [&] {
        sets::AudioCodec audio = sets::setAudioCodec(config, i, logger);
        s.audioCodec = audio.codec;
        s.audioProfile = audio.profile;
        sets::VideoCodec video = sets::setVideoCodec(config, i, type, logger);
        s.videoCodec = video.codec;
        s.videoProfile = video.profile;
        s.videoLevel = video.level;
        if (setEncoder) s.encoder = video.codec;
    });
}

void presetGroup(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s) {
    platform::guard(logger, "ERRO: Set Video Preset",
                    [&] { s.videoPreset = sets::setVideoPreset(config, i, type, logger); });
}

void qualityGroup(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s) {
    platform::guard(logger, "ERRO: Set Audio e Video Qualitys", [&] {
        s.audioQuality = sets::setAudioQuality(config, i, logger);
        s.videoQuality = sets::setVideoQuality(config, i, type, logger);
    });
}

Json deinterlaceModeOf(const Record& config, std::size_t i) {
    return platform::orFallback(Json(nullptr), [&] { return at(at(at(at(config, "pipes"), i), "decode"), "vmode"); });
}

void readDeinterlaceMode(const Record& config, std::size_t i, RunnerSettings& s) {
    s.deinterlaceMode = deinterlaceModeOf(config, i);
}

void interlaceFlag(RunnerSettings& s) {
    if (s.deinterlaceMode && !s.deinterlaceMode->is_null()) s.isInterlaced = 1;
}

void interfaceAddress(const Record& config, RunnerSettings& s) {
    s.addr = childStart::interfaceAddressOf(firstInput(config));
}

void multicastGroup(RunnerSettings& s) {
    s.ipMulticast = childStart::multicastGroupOf(platform::textOf(need(s.path, "input URL")));
}

void cpuRunnerSettings(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s) {
    readInputUrl(config, s);
    readOutputName(config, i, s);
    readScheme(s);
    startInterlaceFlag(s);
    codecGroup(config, i, type, logger, s, true);
    presetGroup(config, i, type, logger, s);
    qualityGroup(config, i, type, logger, s);
    readDeinterlaceMode(config, i, s);
    interlaceFlag(s);
    interfaceAddress(config, s);
}

}  // namespace pelk::vum::dak::encodeRun
