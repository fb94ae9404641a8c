/*
 * Gathers what one output's FFmpeg run needs from the configuration into a RunnerSettings, then
 * turns it into command options and a started child. The step functions each fill a few fields,
 * and cpuRunnerSettings and gpuRunnerSettings chain them in two orders. Later steps read fields
 * that earlier ones set, such as the scheme, which is cut from the stored URL. The codec, preset
 * and quality groups run under a guard, so their failure shows only when need() meets an unset
 * value. Stream selection, the two ways of building the video filters and the encoder options are
 * separate helpers that leave the settings unchanged.
 */
#include "pelk/vum/dak/encodeRun/runnerSettings.hpp"

#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/sets/sets.hpp"

namespace pelk::vum::dak::encodeRun {

using platform::at;
using platform::Error;
using platform::textForm;

namespace {

Json firstInput(const Record& config) { return at(at(config, "in"), std::size_t{0}); }

}  // namespace

// Only an unset value is refused; a stored null or empty text passes. The result refers into the
// optional itself, so it must not outlive the settings or be kept across a step that sets the
// field again.
const Json& need(const std::optional<Json>& value, const char* name) {
    if (!value) throw Error(std::string("the output's ") + name + " is unset: its settings step failed");
    return *value;
}

const Json& perOutputValue(const Json& list, std::size_t p, const char* what) {
    if (!list.is_array() || p >= list.size())
        throw Error(std::string("no ") + what + " for output " + std::to_string(p) + ": its settings step failed");
    return list[p];
}

void readInputUrl(const Record& config, RunnerSettings& s) { s.path = at(firstInput(config), "uri"); }

void readOutputName(const Record& config, std::size_t i, RunnerSettings& s) {
    s.nameResolution = at(at(at(config, "pipes"), i), "name");
}

void readScheme(RunnerSettings& s) { s.typePath = platform::schemeOf(platform::textOf(need(s.path, "input URL"))); }

// Must run before interlaceFlag, which only ever raises the flag to 1. Without this reset a
// RunnerSettings used for a second output would keep the 1 of the first.
void startInterlaceFlag(RunnerSettings& s) { s.isInterlaced = 0; }

void codecGroup(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s,
                bool setEncoder) {
    platform::guard(logger, "ERRO: Set Audio e Video Codecs", [&] {
        // The audio pair is stored before the video call is made. If that call throws, the new
        // audio values stay while the video triple and the encoder keep what they held before.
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
    // Assigned even when nothing could be read, so an earlier output's mode is replaced by null
    // and not carried over.
    s.deinterlaceMode = deinterlaceModeOf(config, i);
}

void interlaceFlag(RunnerSettings& s) {
    if (s.deinterlaceMode && !s.deinterlaceMode->is_null()) s.isInterlaced = 1;
}

void interfaceAddress(const Record& config, RunnerSettings& s) {
    s.addr = childStart::interfaceAddressOf(firstInput(config));
}

// Part of neither runner sequence, so a runner with a udp input calls it itself, after
// readInputUrl. If it is not called, ipMulticast stays unset and startAndRegister passes null.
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

void gpuRunnerSettings(const Record& config, std::size_t i, const Json& type, Logger& logger, RunnerSettings& s) {
    readInputUrl(config, s);
    readScheme(s);
    startInterlaceFlag(s);
    readOutputName(config, i, s);
    readDeinterlaceMode(config, i, s);
    interlaceFlag(s);
    interfaceAddress(config, s);
    codecGroup(config, i, type, logger, s, false);
    presetGroup(config, i, type, logger, s);
    qualityGroup(config, i, type, logger, s);
}

// Each call takes the lock for one member and hands back a copy. Two values read one after the
// other can therefore come from different moments.
Json sharedValue(Json sharedState::State::*value) {
    return platform::locked([&] { return sharedState::state().*value; });
}

// The id wins over the program, and the program over the plain kind. With kind "v", id "0x100"
// gives "[i:0x100]", program "5" gives "[p:5]", and neither gives "[0:v:0]".
std::string StreamSelection::label() const {
    if (byId()) return "[i:" + id + "]";
    if (program) return "[p:" + *program + "]";
    return std::string("[0:") + kind + ":0]";
}

std::string StreamSelection::map() const {
    if (byId()) return "0:i:" + id;
    if (program) return "0:p:" + *program + ":" + kind + ":0";
    return std::string("0:") + kind + ":0";
}

StreamSelections streamSelections(const std::string& typePath, const Json& vID, const Json& aID,
                                  const Json& mapFFmpeg) {
    const std::string video = textForm(vID), audio = textForm(aID);
    // The program is looked up when at least one id is empty, so two given ids never depend on the
    // stream map. Both selections receive it, but one with an id ignores it: a video id with an
    // empty audio id leaves the program to choose the audio alone.
    const std::optional<std::string> program =
        video.empty() || audio.empty() ? childStart::selectingProgramOf(typePath, mapFFmpeg) : std::nullopt;
    return {{video, program, "v"}, {audio, program, "a"}};
}

void addGraphOptions(Json& options, const StreamSelections& streams, const std::string& deinterlacer,
                     const std::string& scaler, const Json& w, const Json& h, bool audioCopied) {
    // With "yadif", "scale", 1280 by 720 and default streams, the graph is
    // "[0:a:0]acopy;[0:v:0]yadif=mode=1[s0];[s0]scale=w=1280:h=720[s1]", mapped by "[s1]".
    const std::string scale = scaler + "=w=" + textForm(w) + ":h=" + textForm(h);
    const std::string vFilterComplex = deinterlacer.empty()
                                           ? streams.video.label() + scale
                                           : streams.video.label() + deinterlacer + "=mode=1[s0];[s0]" + scale;
    // The deinterlacer's output already uses "[s0]", so the scaler's end needs a label of its own
    // when there is one.
    const std::string videoEnd = deinterlacer.empty() ? "[s0]" : "[s1]";
    if (audioCopied) {
        options["filter_complex"] = vFilterComplex;
        options["map"] = streams.audio.map();
    } else {
        // The audio chain's end has no label, so FFmpeg attaches it to the output by itself and
        // only the video needs a "map".
        const std::string aFilterComplex = streams.audio.label() + "acopy;";
        options["filter_complex"] = aFilterComplex + vFilterComplex + videoEnd;
        options["map"] = videoEnd;
    }
}

platform::Stream scaledVideo(platform::InputNode node, const std::string& deinterlacer, const std::string& scaler,
                             const Json& w, const Json& h) {
    platform::Stream video = platform::Stream::video(std::move(node));
    // Deinterlacing comes before scaling, because resizing an interlaced picture would blend lines
    // of its two fields.
    if (!deinterlacer.empty()) video = video.filter(deinterlacer, {}, {{"mode", 1}});
    return video.filter(scaler, {}, {{"w", w}, {"h", h}});
}

// A need() that throws midway leaves the options written so far in place, so the caller must drop
// them along with the output.
void addEncoderOptions(Json& options, const RunnerSettings& s, const Json& encoder, const Json& gop,
                       const Json& vBitrate, const Json& aBitrate, const Json& f, QualityOption quality) {
    options["vcodec"] = encoder;
    options["profile:v"] = need(s.videoProfile, "video profile");
    options["level"] = need(s.videoLevel, "video level");
    options["preset"] = need(s.videoPreset, "video preset");
    options["g"] = gop;
    options["keyint_min"] = sharedValue(&sharedState::State::keyint_min);
    options["async"] = sharedValue(&sharedState::State::a_sync);
    options["vsync"] = sharedValue(&sharedState::State::v_sync);
    options["b:v"] = vBitrate;
    // Required even when the bit rate wins and the value is not written. In crf mode a vBitrate of
    // 2500000 leaves "crf" out, while 0 writes it; in rc mode "rc" goes beside any bit rate.
    const Json& videoQuality = need(s.videoQuality, "video quality");
    if (quality == QualityOption::rc) options["rc"] = videoQuality;
    // x264 ignores the bit rate whenever a constant quality is given, so the
    // quality stands only for an output that asks no video bit rate.
    else if (!(vBitrate.is_number() && vBitrate > Json(0)))
        options["crf"] = videoQuality;
    // The audio rate is a bit rate whatever the rate-control letter: as "q:a"
    // the encoder would read it as a quality.
    need(s.audioQuality, "audio quality");
    options["b:a"] = aBitrate;
    const Json& audioCodec = need(s.audioCodec, "audio codec");
    const Json& audioProfile = need(s.audioProfile, "audio profile");
    options["acodec"] = audioCodec;
    options["profile:a"] = audioProfile;
    options["f"] = f;
    // The audio rules.
    if (audioCodec == Json("libmp3lame")) options.erase("profile:a");
    // An empty profile (stream copy) is no value FFmpeg takes.
    if (audioProfile == Json("")) options.erase("profile:a");
    if (audioProfile == Json("aac_ltp")) options["strict"] = -2;
}

// typePath, addr and nameResolution are read without a check, so readScheme, interfaceAddress and
// readOutputName must have succeeded first.
void startAndRegister(const platform::OutputNode& node, bool pipeStdout, const RunnerSettings& s, const Record& config,
                      std::size_t i, const Json& outFilename, Logger& logger, sharedState::Channels& channels) {
    // Logged before the start, so the arguments are on record even when the child fails to start.
    logger.debug(node.logText());
    const platform::RunFlags flags = childStart::runFlags(pipeStdout);
    sharedState::Pipe subProc = childStart::startChild([&] { return node.runAsync(flags); }, *s.typePath,
                                                       s.ipMulticast.value_or(Json(nullptr)), *s.addr, logger);
    childStart::registerChild(config, channels, logger, subProc, {{i, outFilename, *s.nameResolution}});
}

}  // namespace pelk::vum::dak::encodeRun
