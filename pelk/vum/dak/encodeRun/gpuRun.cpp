// The GPU paths of the transcoding flow: the CUVID decoder of the channel's
// input, the runner of one output with audio and video, and the runner that
// decodes the input once and encodes every output of the channel in one child.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelk/vum/dak/childStart/childStart.hpp"
#include "pelk/vum/dak/childStart/gpuDecoder.hpp"
#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/encodeRun/encodeRun.hpp"
#include "pelk/vum/dak/encodeRun/runnerSettings.hpp"
#include "pelk/vum/dak/sets/sets.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::encodeRun {

using platform::at;
using platform::Error;
using platform::textForm;
using platform::textOf;

namespace {

// The program of the multiple-output child, by its absolute path.
constexpr const char* multipleOutputsProgram = "/usr/local/bin/ffmpeg";

// The decoder that the runner must have: a codec outside the decoder table
// has none, and nothing can decode the input on the GPU.
const std::string& needDecoder(const std::optional<std::string>& decoder) {
    if (!decoder) throw Error("no GPU decoder for the video codec of the channel's input");
    return *decoder;
}

// The input URL of the GPU runners' own input: the scheme's options after
// the URL's own query ("&" when it has one, so that FFmpeg reads both), and
// none for a local media file, which FFmpeg opens by its name as it stands.
std::string gpuInputUrl(const std::string& typePath, const std::string& path, const Json& addr) {
    const std::string fifo = "overrun_nonfatal=1&fifo_size=" + textForm(sharedValue(&sharedState::State::fifoSize));
    if (typePath == "udp") return platform::appendQuery(platform::appendQuery(path, "localaddr=" + textOf(addr)), fifo);
    if (typePath == "srt") return platform::appendQuery(path, "mode=listener");
    if (platform::isLocalMedia(path)) return path;
    return platform::appendQuery(path, fifo);
}

// The decoder of the channel's input for the stream videoID, with the
// message of the fallback.
std::optional<std::string> channelDecoder(const Json& uid, const Json& videoID, Logger& logger, Channels& channels) {
    return setVideoDecoder(findVideoCodec(uid, videoID, logger, channels), logger);
}

}  // namespace

std::optional<std::string> findVideoCodec(const Json& uid, const Json& videoID, Logger& logger, Channels& channels) {
    // The entry is found by walking the registry: a channel that is not
    // registered yields no codec and gets no entry.
    std::optional<std::string> codec;
    if (!uid.is_string()) return codec;
    for (const auto& match : childStart::videoStreamMatches(channels, uid.get<std::string>(), videoID)) {
        if (match.byId) logger.debug(match.codec);
        codec = match.codec;
    }
    return codec;
}

std::optional<std::string> setVideoDecoder(const std::optional<std::string>& codec, Logger& logger) {
    if (!codec) {
        logger.debug("ERRO: Set Video Decoder");
        return std::string(childStart::fallbackDecoder);
    }
    return childStart::cuvidDecoderOf(*codec);
}

std::optional<int> deintValue(const Json& deinterlaceMode) { return childStart::cuvidDeintOf(deinterlaceMode); }

void ffmpegRun_GPU(const ProbeResult& input, const Record& config, const Json& outFilename, const Json& mapFFmpeg,
                   const Json& vBitrate, const Json& aBitrate, std::size_t i, const Json& h, const Json& w,
                   const Json& f, const Json& vID, const Json& aID, const Json& pID, const Json& cuda_device,
                   const Json& type, Logger& logger, Channels& channels) {
    (void)input;  // the runner decodes the input itself, with its own input options
    (void)pID;    // the stream map carries the program where one is needed
    childStart::unlessRefused(logger, [&] {
        RunnerSettings s;
        gpuRunnerSettings(config, i, type, logger, s);
        const std::optional<std::string> decoder = channelDecoder(at(config, "uid"), vID, logger, channels);

        const std::string typePath = textOf(*s.typePath);
        const bool graphForm = typePath == "udp" || typePath == "srt";
        if (typePath == "udp") multicastGroup(s);
        const std::string& decoderName = needDecoder(decoder);
        const Json encoder = need(s.videoCodec, "video codec");
        const std::optional<int> deint = deintValue(*s.deinterlaceMode);

        platform::InputNode inputNode;
        if (typePath == "rtsp") inputNode.inputOptions.emplace_back("rtsp_transport", "tcp");
        inputNode.inputOptions.emplace_back("hwaccel", "cuvid");
        inputNode.inputOptions.emplace_back("hwaccel_device", textForm(cuda_device));
        inputNode.inputOptions.emplace_back("vcodec", decoderName);
        if (deint) inputNode.inputOptions.emplace_back("deint", std::to_string(*deint));
        inputNode.inputOptions.emplace_back("re", std::nullopt);

        // yadif_cuda only for the mode that names it; the decoder deinterlaces
        // for "weave", "bob" and "adaptive", and any other mode for nothing.
        const bool yadif = *s.isInterlaced == Json(1) && platform::wordEquals(*s.deinterlaceMode, "yadif");
        const std::string deinterlacer = yadif ? "yadif_cuda" : "";
        const Json vgop = at(at(at(at(config, "pipes"), i), "encode"), "vgop");

        Json options = Json::object();
        if (graphForm) {
            const StreamSelections streams = streamSelections(typePath, vID, aID, mapFFmpeg);
            const bool audioCopied = s.audioCodec && *s.audioCodec == Json("copy");
            addGraphOptions(options, streams, deinterlacer, "scale_npp", w, h, audioCopied);
        } else {
            options["map"] = mapFFmpeg;
        }
        addEncoderOptions(options, s, encoder, vgop, vBitrate, aBitrate, f, QualityOption::rc);

        inputNode.inputUrl = gpuInputUrl(typePath, textOf(*s.path), *s.addr);
        std::optional<platform::OutputNode> node;
        if (graphForm)
            node.emplace(inputNode, textOf(outFilename), std::move(options));
        else
            node.emplace(scaledVideo(inputNode, deinterlacer, "scale_npp", w, h), textOf(outFilename),
                         std::move(options));
        startAndRegister(*node, true, s, config, i, outFilename, logger, channels);
    });
}

namespace {

// What the multiple-output runner gathers of every output of the channel:
// lists with one entry per output, and the single values that the last
// output to set them leaves.
struct AllOutputs {
    Json uid;
    RunnerSettings s;  // the eight mapping results carry from output to output
    Json nameResolution = Json::array();
    Json cuda_device = Json::array();
    Json vBitrate = Json::array();
    Json aBitrate = Json::array();
    Json deinterlaceMode = Json::array();
    Json w = Json::array();
    Json h = Json::array();
    Json outFilename = Json::array();
    Json f = "flv";
    Json programID = "", videoID = "", audioID = "";
    Json mapFFmpeg = "";
    std::optional<std::string> decoder;
};

AllOutputs gatherOutputs(const Record& config, Logger& logger, Channels& channels) {
    AllOutputs all;
    all.uid = at(config, "uid");
    const Json pipes = childStart::outputsOf(config);
    RunnerSettings& s = all.s;
    for (auto* value : {&s.audioCodec, &s.audioProfile, &s.videoCodec, &s.videoProfile, &s.videoLevel, &s.videoPreset,
                        &s.audioQuality, &s.videoQuality})
        *value = "";
    readInputUrl(config, s);
    readScheme(s);
    startInterlaceFlag(s);
    // The mapping runs for the service's engine, read once for the call.
    const Json type = sharedValue(&sharedState::State::typeTranscoder);
    logger.debug("Entrando modo Multiple Outputs");

    for (std::size_t i = 0; i < pipes.size(); ++i) {
        const Json output = at(pipes, i);
        const Json name = at(output, "name");
        all.nameResolution.push_back(name);
        all.cuda_device.push_back(childStart::gpuIndexOf(output));
        all.vBitrate.push_back(rateOf([&] { return at(at(output, "encode"), "vbitrate"); }));
        all.aBitrate.push_back(rateOf([&] { return at(at(output, "encode"), "abitrate"); }));
        // A mode that cannot be read is no mode, and is not logged.
        std::optional<Json> mode;
        platform::guard(logger, "", [&] { mode = at(at(output, "decode"), "vmode"); });
        all.deinterlaceMode.push_back(mode.value_or(Json(nullptr)));
        if (mode) logger.debug("Deinterlace Mode: " + textForm(all.deinterlaceMode));

        codecGroup(config, i, type, logger, s, false);
        presetGroup(config, i, type, logger, s);
        qualityGroup(config, i, type, logger, s);
        platform::guard(logger, "ERRO: Set Scale", [&] {
            sets::ScaleSize size = sets::setScale(config, i, logger);
            all.w.push_back(size.w);
            all.h.push_back(size.h);
        });
        // Every output is published to the local media server, whatever the
        // channel's output kind.
        all.outFilename.push_back(childStart::rtmpAddress(textOf(all.uid), textOf(name)));
        logger.debug(textForm(all.outFilename));
        if (childStart::programAndVideoIds(output, all.programID, all.videoID))
            all.audioID = childStart::audioIdOf(output);
    }

    platform::guard(logger, "ERRO: Set Map", [&] {
        auto map = sets::setMap(config, all.programID, logger);
        all.mapFFmpeg = map ? *map : Json(nullptr);
    });
    if (all.deinterlaceMode.empty()) throw Error("the channel has no outputs");
    if (!all.deinterlaceMode[0].is_null()) s.isInterlaced = 1;
    interfaceAddress(config, s);
    all.decoder = channelDecoder(all.uid, all.videoID, logger, channels);
    return all;
}

// The stream selection of an output part of a udp or srt input: the
// stream's id, else the program or the first stream of that kind, since
// FFmpeg selects nothing by an empty id.
std::string idMap(const StreamSelection& selection) { return selection.byId() ? "i:" + selection.id : selection.map(); }

}  // namespace

void ffmpegRun_GPU_MultipleOutputs(const ProbeResult& input, const Record& config, Logger& logger, Channels& channels) {
    (void)input;  // the runner decodes the input itself, with its own input options
    // One child serves every output, so a refusal refuses them all.
    childStart::unlessRefused(logger, [&] {
        const AllOutputs all = gatherOutputs(config, logger, channels);
        const RunnerSettings& s = all.s;
        const std::string typePath = textOf(*s.typePath);
        const std::string path = textOf(*s.path);
        const bool graphInput = typePath == "udp" || typePath == "srt";

        std::optional<Json> ipMulticast;
        if (typePath == "udp") ipMulticast = childStart::multicastGroupOf(path);
        const std::string& decoder = needDecoder(all.decoder);
        const Json& firstMode = all.deinterlaceMode[0];
        const std::optional<int> deint = deintValue(firstMode);
        // An output with an empty encoder name (a video codec that the service's
        // engine cannot encode) would make FFmpeg refuse the whole command.
        if (textForm(*s.videoCodec).empty())
            throw childStart::Refused("no video encoder for the channel's outputs on the engine '" +
                                      textForm(sharedValue(&sharedState::State::typeTranscoder)) + "'");

        std::vector<std::string> args{multipleOutputsProgram};
        if (typePath == "rtsp") args.insert(args.end(), {"-rtsp_transport", "tcp"});
        args.insert(args.end(),
                    {"-re", "-hwaccel", "cuvid", "-hwaccel_device", textForm(all.cuda_device[0]), "-vcodec", decoder});
        if (deint) args.insert(args.end(), {"-deint", std::to_string(*deint)});
        args.push_back("-i");
        const std::size_t inputAt = args.size();
        args.push_back(gpuInputUrl(typePath, path, *s.addr));

        // Either every output deinterlaces with yadif_cuda or none does: the
        // first output's mode decides.
        const bool yadif = *s.isInterlaced == Json(1) && platform::wordEquals(firstMode, "yadif");
        const std::string filter = yadif ? "yadif_cuda=1,scale_npp=" : "scale_npp=";
        std::optional<StreamSelections> streams;
        if (graphInput) streams = streamSelections(typePath, all.videoID, all.audioID, all.mapFFmpeg);
        const Json pipes = at(config, "pipes");
        for (std::size_t p = 0; p < all.nameResolution.size(); ++p) {
            if (!graphInput) args.insert(args.end(), {"-map", textForm(all.mapFFmpeg), "-map", "v:0"});
            args.insert(args.end(), {"-vf", filter + textForm(perOutputValue(all.w, p, "width")) + ":" +
                                                textForm(perOutputValue(all.h, p, "height"))});
            if (graphInput) args.insert(args.end(), {"-map", idMap(streams->audio), "-map", idMap(streams->video)});
            args.insert(args.end(),
                        {"-vcodec", textForm(*s.videoCodec), "-profile:v", textForm(*s.videoProfile), "-level",
                         textForm(*s.videoLevel), "-preset", textForm(*s.videoPreset), "-g",
                         textForm(at(at(at(pipes, p), "encode"), "vgop")), "-b:v",
                         textForm(perOutputValue(all.vBitrate, p, "video rate")), "-rc", textForm(*s.videoQuality)});
            // The audio rate is a bit rate whatever the rate-control letter: as
            // "q:a" the encoder would read it as a quality.
            args.insert(args.end(), {"-b:a", textForm(perOutputValue(all.aBitrate, p, "audio rate")), "-acodec",
                                     textForm(*s.audioCodec)});
            // An empty profile (an encoder that takes none, or stream copy) is no
            // value FFmpeg takes; the LTP profile needs experimental compliance.
            if (!textForm(*s.audioProfile).empty()) args.insert(args.end(), {"-profile:a", textForm(*s.audioProfile)});
            args.insert(args.end(), {"-f", textForm(all.f)});
            if (*s.audioProfile == Json("aac_ltp")) args.insert(args.end(), {"-strict", "-2"});
            args.push_back(textOf(perOutputValue(all.outFilename, p, "address")));
        }

        std::vector<childStart::OutputTriple> outputs;
        for (std::size_t p = 0; p < all.nameResolution.size(); ++p)
            outputs.push_back({p, all.outFilename[p], all.nameResolution[p]});
        sharedState::Pipe subProc = childStart::startChild(
            [&] {
                // The command as one text, the input URL in double quotes.
                std::string commandLine = args[0];
                for (std::size_t k = 1; k < args.size(); ++k) {
                    const std::string arg = platform::redactUrl(args[k]);
                    commandLine += " " + (k == inputAt ? "\"" + arg + "\"" : arg);
                }
                logger.debug(commandLine);
                return platform::ChildProcess::start(args);
            },
            *s.typePath, ipMulticast.value_or(Json(nullptr)), *s.addr, logger);
        childStart::registerChild(config, channels, logger, subProc, outputs);
    });
}

}  // namespace pelk::vum::dak::encodeRun
