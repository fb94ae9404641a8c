#include "pelk/vum/dak/encodeRun/encodeRun.hpp"

#include <optional>
#include <string>

#include "pelk/vum/dak/audioRun/audioRun.hpp"
#include "pelk/vum/dak/childStart/childStart.hpp"
#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/encodeRun/runnerSettings.hpp"
#include "pelk/vum/dak/sets/sets.hpp"
#include "pelk/vum/dak/videoRun/videoRun.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::encodeRun {

using platform::at;
using platform::Error;
using platform::textForm;
using platform::textOf;

namespace {

// The integer of a rate setting: a boolean counts as 1 or 0, a number loses
// its fraction, a text must spell a whole number; 0 when there is none.
template <class Read>
Json rateOf(Read&& read) {
    return platform::orFallback(Json(0), [&] {
        Json value = read();
        if (value.is_boolean()) return Json(value.get<bool>() ? 1 : 0);
        return Json(platform::integerOf(value));
    });
}

bool isZero(const Json& rate) { return rate == Json(0); }

void storeTypeRun(Channels& channels, const Json& uid, const char* typeRun) {
    sharedState::Entry entry = channels.at(textOf(uid));
    platform::locked([&] { entry->typeRun = typeRun; });
}

Json sharedValue(Json sharedState::State::*value) {
    return platform::locked([&] { return sharedState::state().*value; });
}

// What selects the stream of one kind ("v" or "a") of a udp or srt input: its
// stream id, else the first stream of that kind in the output's program, else
// the input's first stream of that kind.
struct StreamSelection {
    const Json& id;
    const std::optional<std::string>& program;
    const char* kind;

    bool byId() const { return !textForm(id).empty(); }
    // As the input label of a filter graph; the filter's pad picks the kind
    // within a program.
    std::string label() const {
        if (byId()) return "[i:" + textForm(id) + "]";
        if (program) return "[p:" + *program + "]";
        return std::string("[0:") + kind + ":0]";
    }
    // As the value of "map".
    std::string map() const {
        if (byId()) return "0:i:" + textForm(id);
        if (program) return "0:p:" + *program + ":" + kind + ":0";
        return std::string("0:") + kind + ":0";
    }
};

// The output options from "vcodec" on, the same in every form of the CPU
// runner, in their order; gop is the value of "g".
void addEncoderOptions(Json& options, const RunnerSettings& s, const Json& gop, const Json& vBitrate,
                       const Json& aBitrate, const Json& f, const Json& vcodecAsked) {
    const Json& encoder = need(s.encoder, "video encoder");
    if (encoder == Json(""))
        throw Error("output '" + textForm(*s.nameResolution) + "' asks the video codec '" + textForm(vcodecAsked) +
                    "', which has no CPU encoder");
    options["vcodec"] = encoder;
    options["profile:v"] = need(s.videoProfile, "video profile");
    options["level"] = need(s.videoLevel, "video level");
    options["preset"] = need(s.videoPreset, "video preset");
    options["g"] = gop;
    options["keyint_min"] = sharedValue(&sharedState::State::keyint_min);
    options["async"] = sharedValue(&sharedState::State::a_sync);
    options["vsync"] = sharedValue(&sharedState::State::v_sync);
    options["b:v"] = vBitrate;
    // x264 ignores the bit rate whenever a constant quality is given, so the
    // quality stands only for an output that asks no video bit rate.
    const Json& videoQuality = need(s.videoQuality, "video quality");
    if (!(vBitrate.is_number() && vBitrate > Json(0))) options["crf"] = videoQuality;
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

}  // namespace

void ffmpegRun(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels) {
    const Record& config = configFile;
    const ProbeResult& input = inputStream;
    const Json outputType = childStart::outputTypeOf(platform::snapshot(config));
    const Json uid = at(config, "uid");
    const Json nOutputs = at(config, "pipes");
    if (!nOutputs.is_array()) throw Error("'pipes' of the channel is not a list");
    Json videoID = "";
    Json audioID = "";
    logger.debug("FFmpeg Run");

    // Unset until their own step succeeds; a failing step keeps the value an
    // earlier output gave them.
    std::optional<Json> mapFFmpeg, w, h;
    childStart::EngineWords words;

    const std::size_t n = nOutputs.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Json output = at(nOutputs, i);
        const Json nameResolution = at(output, "name");
        const Json cuda_device = childStart::gpuIndexOf(output);
        const Json vBitratePipe = rateOf([&] { return at(output, "vbitrate"); });
        const Json aBitratePipe = rateOf([&] { return at(output, "abitrate"); });
        const Json vBitrate = rateOf([&] { return at(at(output, "encode"), "vbitrate"); });
        const Json aBitrate = rateOf([&] { return at(at(output, "encode"), "abitrate"); });

        Json programID;
        if (childStart::programAndVideoIds(output, programID, videoID)) audioID = childStart::audioIdOf(output);

        platform::guard(logger, "ERRO: Set Map", [&] {
            auto map = sets::setMap(config, programID, logger);
            mapFFmpeg = map ? *map : Json(nullptr);
        });

        const childStart::Publishing publishing = childStart::publishingOf(outputType, uid, nameResolution);
        const Json& f = publishing.f;
        const Json& outFilename = publishing.outFilename;

        platform::guard(logger, "ERRO: Set Scale", [&] {
            sets::ScaleSize size = sets::setScale(config, i, logger);
            w = size.w;
            h = size.h;
        });

        childStart::readEngineWords(output, words);
        const Json type = childStart::engineOf(words);
        logger.debug("type: " + textOf(type));

        auto needMap = [&] { return need(mapFFmpeg, "stream map"); };
        auto needW = [&] { return need(w, "scale width"); };
        auto needH = [&] { return need(h, "scale height"); };
        if (platform::wordEquals(type, "GPU")) {
            if (isZero(aBitratePipe)) {
                storeTypeRun(channels, uid, "videoonly");
                videoRun::ffmpegRun_GPU_VideoOnly(input, config, outFilename, needMap(), vBitrate, i, needH(), needW(),
                                                  f, videoID, programID, cuda_device, type, logger, channels);
            } else if (isZero(vBitratePipe)) {
                storeTypeRun(channels, uid, "audioonly");
                audioRun::ffmpegRun_CPU_AudioOnly(input, config, i, outFilename, needMap(), aBitrate, f, audioID,
                                                  programID, logger, channels);
            } else if (n > 1) {
                storeTypeRun(channels, uid, "packetizing");
                ffmpegRun_GPU_MultipleOutputs(input, config, logger, channels);
                return;
            } else {
                storeTypeRun(channels, uid, "packetizing");
                ffmpegRun_GPU(input, config, outFilename, needMap(), vBitrate, aBitrate, i, needH(), needW(), f,
                              videoID, audioID, programID, cuda_device, type, logger, channels);
            }
        } else if (platform::wordEquals(type, "CPU")) {
            if (isZero(aBitratePipe)) {
                storeTypeRun(channels, uid, "videoonly");
                videoRun::ffmpegRun_CPU_VideoOnly(input, config, i, outFilename, needMap(), vBitrate, needH(), needW(),
                                                  f, videoID, programID, type, logger, channels);
            } else if (isZero(vBitratePipe)) {
                storeTypeRun(channels, uid, "audioonly");
                audioRun::ffmpegRun_CPU_AudioOnly(input, config, i, outFilename, needMap(), aBitrate, f, audioID,
                                                  programID, logger, channels);
            } else {
                storeTypeRun(channels, uid, "packetizing");
                ffmpegRun_CPU(input, config, i, outFilename, needMap(), vBitrate, aBitrate, needH(), needW(), f,
                              videoID, audioID, programID, type, logger, channels);
            }
        }
        // Any other engine word has no runner: the next output follows.
    }
}

void ffmpegRun_CPU(const ProbeResult& input, const Record& config, std::size_t i, const Json& outFilename,
                   const Json& mapFFmpeg, const Json& vBitrate, const Json& aBitrate, const Json& h, const Json& w,
                   const Json& f, const Json& vID, const Json& aID, const Json& pID, const Json& type, Logger& logger,
                   Channels& channels) {
    (void)pID;  // the stream map carries the program where one is needed
    RunnerSettings s;
    cpuRunnerSettings(config, i, type, logger, s);
    const std::string typePath = textOf(*s.typePath);
    const bool interlaced = *s.isInterlaced == Json(1);
    const Json encode = at(at(at(config, "pipes"), i), "encode");
    const Json vgop = at(encode, "vgop");
    const Json vcodecAsked = platform::orFallback(Json(nullptr), [&] { return at(encode, "vcodec"); });

    Json options = Json::object();
    std::optional<platform::OutputNode> node;
    if (typePath == "udp" || typePath == "srt") {
        if (typePath == "udp") multicastGroup(s);
        const bool anyIdMissing = textForm(vID).empty() || textForm(aID).empty();
        const std::optional<std::string> program =
            anyIdMissing ? childStart::selectingProgramOf(typePath, mapFFmpeg) : std::nullopt;
        const StreamSelection video{vID, program, "v"};
        const StreamSelection audio{aID, program, "a"};

        std::string scale = "scale=w=" + textForm(w) + ":h=" + textForm(h);
        std::string vFilterComplex =
            interlaced ? video.label() + "yadif=mode=1[s0];[s0]" + scale : video.label() + scale;
        const std::string videoEnd = interlaced ? "[s1]" : "[s0]";
        // A copied audio stream cannot pass through a filter graph: it is
        // mapped from the input, and the graph's video output, left without
        // a label, goes to the output by itself.
        const bool audioCopied = s.audioCodec && *s.audioCodec == Json("copy");
        if (audioCopied) {
            options["filter_complex"] = vFilterComplex;
            options["map"] = audio.map();
        } else {
            std::string aFilterComplex = audio.label() + "acopy;";
            options["filter_complex"] = aFilterComplex + vFilterComplex + videoEnd;
            options["map"] = videoEnd;
        }
        addEncoderOptions(options, s, vgop, vBitrate, aBitrate, f, vcodecAsked);
        node.emplace(platform::inputNodeOf(input), textOf(outFilename), std::move(options));
    } else {
        options["map"] = mapFFmpeg;
        // An RTSP input gets the fixed GOP of 60 frames; its `vgop` is read
        // all the same.
        addEncoderOptions(options, s, typePath == "rtsp" ? Json(60) : vgop, vBitrate, aBitrate, f, vcodecAsked);
        platform::InputNode inputNode = platform::inputNodeOf(input);
        // An RTSP input is read over TCP, as its probe was. The transport is
        // an option of the input: after "-i" FFmpeg would take it for the
        // output and ignore it.
        if (typePath == "rtsp")
            inputNode.inputOptions.insert(inputNode.inputOptions.begin(),
                                          std::pair<std::string, std::optional<std::string>>("rtsp_transport", "tcp"));
        platform::Stream video = platform::Stream::video(std::move(inputNode));
        if (interlaced) video = video.filter("yadif", {}, {{"mode", 1}});
        platform::Stream outRescale = video.filter("scale", {}, {{"w", w}, {"h", h}});
        node.emplace(std::move(outRescale), textOf(outFilename), std::move(options));
    }

    logger.debug(node->logText());
    const bool quiet = platform::equalsTrue(sharedValue(&sharedState::State::quietMode));
    sharedState::Pipe subProc = childStart::startChild(
        [&] {
            platform::RunFlags flags;
            flags.pipeStdin = true;
            flags.quiet = quiet;
            return node->runAsync(flags);
        },
        *s.typePath, s.ipMulticast.value_or(Json(nullptr)), *s.addr, logger);
    childStart::registerChild(config, channels, logger, subProc, {{i, outFilename, *s.nameResolution}});
}

}  // namespace pelk::vum::dak::encodeRun
