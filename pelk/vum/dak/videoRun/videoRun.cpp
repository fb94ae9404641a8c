/*
 * Starts one FFmpeg child per output that carries video alone. The flow walks the record's pipes
 * in index order, works out stream map, picture size, engine and target for each, and hands them
 * to the CPU or the GPU runner. A runner maps the encoder values, assembles an input node and the
 * output options, and passes the finished node to one shared last step that logs, starts and
 * registers it. For udp and srt inputs the filter graph is written as text so that it can name a
 * stream or program; other inputs use the filter chain of platform::Stream. Some working values
 * outlive an output, so the order of the pipes matters.
 */
#include "pelk/vum/dak/videoRun/videoRun.hpp"

#include <optional>
#include <string>
#include <utility>

#include "pelk/vum/dak/childStart/childStart.hpp"
#include "pelk/vum/dak/childStart/gpuDecoder.hpp"
#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/sets/sets.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::videoRun {

using platform::at;
using platform::Error;
using platform::textForm;
using platform::textOf;

namespace {

// What both runners read of the record before anything else.
struct RunnerInput {
    // The first entry of the record's "in"; further entries are not read here.
    Json in0;
    std::string path;
    Json nameResolution;
    std::string typePath;
    Json output;
};

// The index i picks the entry of "pipes" and is also the index under which the child is
// registered. The uri has to be read before the scheme, which is cut from it.
RunnerInput runnerInput(const Record& config, std::size_t i) {
    RunnerInput r;
    r.in0 = at(at(config, "in"), 0);
    r.path = textOf(at(r.in0, "uri"));
    r.output = at(at(config, "pipes"), i);
    r.nameResolution = at(r.output, "name");
    r.typePath = platform::schemeOf(r.path);
    return r;
}

// The encoder values of one output; each setter is guarded on its own and
// leaves its value unset when it fails.
struct VideoSettings {
    // Carries encoder name, profile and level together, so one failed mapping leaves all three
    // unset.
    std::optional<sets::VideoCodec> codec;
    std::optional<Json> preset;
    std::optional<Json> quality;
};

// A failed setter does not stop the others. The unset value turns into an error later, when
// required() reads it while the options are put together, which is still before the child starts.
VideoSettings videoSettings(const Record& config, std::size_t i, const Json& type, Logger& logger) {
    VideoSettings s;
    platform::guard(logger, "ERRO: Set Video Codec", [&] { s.codec = sets::setVideoCodec(config, i, type, logger); });
    platform::guard(logger, "ERRO: Set Video Preset",
                    [&] { s.preset = sets::setVideoPreset(config, i, type, logger); });
    platform::guard(logger, "ERRO: Set Video Quality",
                    [&] { s.quality = sets::setVideoQuality(config, i, type, logger); });
    return s;
}

// Turns an unset setting into an Error that names it, such as "the output's video preset could not
// be mapped". The returned reference points into the optional, so the settings must outlive its
// use.
template <class T>
const T& required(const std::optional<T>& value, const char* what) {
    if (!value) throw Error(std::string("the output's ") + what + " could not be mapped");
    return *value;
}

// The encoder of the output: a mapping that has no encoder for the engine
// (HEVC on the CPU) gives the empty text, which FFmpeg refuses, so the output
// is refused here, before anything is built or started.
Json encoderOf(const VideoSettings& s) {
    // Two failures are kept apart here: a codec that was never mapped throws Error in required(),
    // while a mapped codec with an empty encoder name throws Refused.
    const Json& encoder = required(s.codec, "video codec").codec;
    if (platform::wordEquals(encoder, ""))
        throw childStart::Refused("no video encoder for the output's codec on this engine");
    return encoder;
}

// The output options from "vcodec" to "f", in their order; the quality goes
// into "crf" on the CPU and into "rc" on the GPU.
void appendEncoderOptions(Json& output_args, const VideoSettings& s, const Json& encoder, const Json& output,
                          const Json& vBitrate, const Json& f, bool cpu) {
    const sets::VideoCodec& codec = required(s.codec, "video codec");
    output_args["vcodec"] = encoder;
    output_args["profile:v"] = codec.profile;
    output_args["level"] = codec.level;
    output_args["preset"] = required(s.preset, "video preset");
    output_args["g"] = at(at(output, "encode"), "vgop");
    // The lambdas return copies, so nothing refers into the shared state once the lock is
    // released.
    output_args["keyint_min"] = platform::locked([] { return sharedState::state().keyint_min; });
    output_args["vsync"] = platform::locked([] { return sharedState::state().v_sync; });
    output_args["b:v"] = vBitrate;
    // Read ahead of the branches, so an unmapped quality ends the output even where it would not
    // be written. On the CPU a bit rate of 4000000 writes no "crf" and a bit rate of 0 does; the
    // GPU writes "rc" in both cases.
    const Json& quality = required(s.quality, "video quality");
    // x264 ignores the bit rate whenever a constant quality is given, so on
    // the CPU the quality stands only for an output that asks no bit rate.
    if (!cpu)
        output_args["rc"] = quality;
    else if (!(vBitrate.is_number() && vBitrate > Json(0)))
        output_args["crf"] = quality;
    output_args["f"] = f;
}

// The deinterlace mode of the output; null when it has none.
Json deinterlaceModeOf(const Json& output) {
    // A missing "decode", a missing "vmode" and a null "vmode" all come out as null, which both
    // runners read as no deinterlacing.
    return platform::orFallback(Json(nullptr), [&] { return at(at(output, "decode"), "vmode"); });
}

// The opening of the filter graph's input label: the stream videoID, else
// the video of the output's program, else the input's first video stream
// (FFmpeg matches no stream for a program label without a program).
std::string videoLabel(const std::string& typePath, const Json& videoID, const Json& mapFFmpeg) {
    // The bracket is left open because filterGraph closes it. A videoID of "0x101" gives
    // "[i:0x101" and wins over any program; with an empty videoID, program "2" gives "[p:2".
    std::string id = textForm(videoID);
    if (!id.empty()) return "[i:" + id;
    if (auto program = childStart::selectingProgramOf(typePath, mapFFmpeg)) return "[p:" + *program;
    return "[0:v:0";
}

// The graph text is put together without escaping, so each size passes through an integer first.
std::string decimal(const Json& value) { return std::to_string(platform::integerOf(value)); }

// The filter graph of the udp and srt forms: label, optional deinterlacer
// and scaler, ending in "[s1]" after a deinterlacer and "[s0]" without.
std::string filterGraph(const std::string& label, bool deinterlace, const char* deinterlacer, const char* scaler,
                        const Json& w, const Json& h) {
    // For the label "[0:v:0" and 1280 by 720 the result is
    // "[0:v:0]yadif=mode=1[s0];[s0]scale=w=1280:h=720[s1]" with the CPU filters, or
    // "[0:v:0]scale=w=1280:h=720[s0]" without deinterlacing. The caller's "map" option has to name
    // the same end label.
    std::string size = "w=" + decimal(w) + ":h=" + decimal(h);
    if (deinterlace) return label + "]" + deinterlacer + "=mode=1[s0];[s0]" + scaler + "=" + size + "[s1]";
    return label + "]" + scaler + "=" + size + "[s0]";
}

// Builds the same chain as filterGraph for inputs where no stream or program is chosen.
// OutputNode::args() writes -filter_complex and -map from the Stream, so callers must not put
// these two into the output options.
platform::Stream scaledVideo(const platform::InputNode& node, bool deinterlace, const char* deinterlacer,
                             const char* scaler, const Json& w, const Json& h) {
    platform::Stream stream = platform::Stream::video(node);
    if (deinterlace) stream = stream.filter(deinterlacer, {}, {{"mode", 1}});
    return stream.filter(scaler, {}, {{"w", platform::integerOf(w)}, {"h", platform::integerOf(h)}});
}

// Logs the node's argument list, starts that same node, and registers the
// child when it started.
void startAndRegister(const platform::OutputNode& node, bool pipeStdout, const RunnerInput& r,
                      const std::string& ipMulticast, const Json& addr, const Record& config, std::size_t i,
                      const Json& outFilename, Logger& logger, Channels& channels) {
    // ipMulticast is empty unless the input is udp. Registration comes last because it needs the
    // Pipe that the start returns, and it ties the child to its output through i, the target and
    // the output's name.
    logger.debug(node.logText());
    const platform::RunFlags flags = childStart::runFlags(pipeStdout);
    sharedState::Pipe subProc =
        childStart::startChild([&] { return node.runAsync(flags); }, r.typePath, ipMulticast, addr, logger);
    childStart::registerChild(config, channels, logger, subProc, {{i, outFilename, r.nameResolution}});
}

}  // namespace

// An exception raised in the loop itself, such as a missing stream map, ends the call, so later
// outputs are not reached. The runners do their work inside unlessRefused instead.
void ffmpegRunVideoOnly(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels) {
    // One type serves the whole channel: it is taken from the first "out" entry and used for every
    // pipe.
    const Json outputType = at(at(at(configFile, "out"), 0), "type");
    const Json uid = at(configFile, "uid");
    const Json pipes = childStart::outputsOf(configFile);

    // Working values of the whole call: a guarded step that fails leaves what
    // the output before set.
    Json videoID = "";
    Json programID;
    std::optional<Json> mapFFmpeg, w, h;
    childStart::EngineWords words;

    logger.debug("FFmpeg Run Video Only");
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        const Json p = at(pipes, i);
        const Json nameResolution = at(p, "name");
        const Json cuda_device = childStart::gpuIndexOf(p);
        const Json vBitrate = platform::integerOf(at(at(p, "encode"), "vbitrate"));
        // Has to run before mapStep, which takes the programID set here.
        childStart::programAndVideoIds(p, programID, videoID);

        childStart::mapStep(configFile, programID, logger, mapFFmpeg);
        const childStart::Publishing out = childStart::publishingOf(outputType, uid, nameResolution);
        childStart::scaleStep(configFile, i, logger, w, h);
        childStart::readEngineWords(p, words);
        const Json type = childStart::engineOf(words);

        const bool gpu = platform::wordEquals(type, "GPU");
        // Any other engine word skips the output without an error. The test stands before the two
        // checks below, so a skipped output cannot fail on a missing map or size.
        if (!gpu && !platform::wordEquals(type, "CPU")) continue;
        // Throws only while no output has had a successful step. If the map step works for output
        // 0 and fails for output 1, output 1 runs with the map of output 0; the size below behaves
        // the same way.
        if (!mapFFmpeg) throw Error("no stream map for output " + std::to_string(i) + ": 'setMap' never succeeded");
        if (!w || !h) throw Error("no picture size for output " + std::to_string(i) + ": 'setScale' never succeeded");
        // Both runners take height before width, while filterGraph and scaledVideo take width
        // first. All of them are Json, so a swapped pair would still compile. The position of i
        // differs between the two runners as well.
        if (gpu)
            ffmpegRun_GPU_VideoOnly(inputStream, configFile, out.outFilename, *mapFFmpeg, vBitrate, i, *h, *w, out.f,
                                    videoID, programID, cuda_device, type, logger, channels);
        else
            ffmpegRun_CPU_VideoOnly(inputStream, configFile, i, out.outFilename, *mapFFmpeg, vBitrate, *h, *w, out.f,
                                    videoID, programID, type, logger, channels);
    }
}

// Everything that can fail while reading or mapping the record comes before startAndRegister, so
// such a failure leaves no child behind.
void ffmpegRun_CPU_VideoOnly(const ProbeResult& input, const Record& config, std::size_t i, const Json& outFilename,
                             const Json& mapFFmpeg, const Json& vBitrate, const Json& h, const Json& w, const Json& f,
                             const Json& videoID, const Json& /*programID*/, const Json& type, Logger& logger,
                             Channels& channels) {
    childStart::unlessRefused(logger, [&] {
        const RunnerInput r = runnerInput(config, i);
        const VideoSettings s = videoSettings(config, i, type, logger);
        // On the CPU every deinterlace mode is yadif in mode 1.
        const bool isInterlaced = !deinterlaceModeOf(r.output).is_null();
        const Json addr = childStart::interfaceAddressOf(r.in0);
        const Json encoder = encoderOf(s);

        std::string ipMulticast;
        Json output_args = Json::object();
        std::optional<platform::OutputNode> node;
        if (r.typePath == "udp" || r.typePath == "srt") {
            if (r.typePath == "udp") ipMulticast = childStart::multicastGroupOf(r.path);
            // Graph and map go in as plain options here. The node is then built from the bare
            // input node, whose Stream has no filter and no selector and therefore adds no
            // -filter_complex or -map of its own.
            output_args["filter_complex"] =
                filterGraph(videoLabel(r.typePath, videoID, mapFFmpeg), isInterlaced, "yadif", "scale", w, h);
            output_args["map"] = isInterlaced ? "[s1]" : "[s0]";
            appendEncoderOptions(output_args, s, encoder, r.output, vBitrate, f, true);
            node.emplace(platform::inputNodeOf(input), textOf(outFilename), std::move(output_args));
        } else {
            platform::InputNode inputNode = childStart::cpuInputNode(input, r.typePath);
            appendEncoderOptions(output_args, s, encoder, r.output, vBitrate, f, true);
            node.emplace(scaledVideo(inputNode, isInterlaced, "yadif", "scale", w, h), textOf(outFilename),
                         std::move(output_args));
        }
        startAndRegister(*node, false, r, ipMulticast, addr, config, i, outFilename, logger, channels);
    });
}

// Deinterlacing can happen in two places: in the decoder, through the "deint" input option, or in
// the graph, through yadif_cuda. The mode and the input's scheme decide which of them is written.
void ffmpegRun_GPU_VideoOnly(const ProbeResult& /*input*/, const Record& config, const Json& outFilename,
                             const Json& mapFFmpeg, const Json& vBitrate, std::size_t i, const Json& h, const Json& w,
                             const Json& f, const Json& videoID, const Json& /*programID*/, const Json& cuda_device,
                             const Json& type, Logger& logger, Channels& channels) {
    childStart::unlessRefused(logger, [&] {
        const RunnerInput r = runnerInput(config, i);
        const Json deinterlaceMode = deinterlaceModeOf(r.output);
        const bool isInterlaced = !deinterlaceMode.is_null();
        const Json addr = childStart::interfaceAddressOf(r.in0);
        const VideoSettings s = videoSettings(config, i, type, logger);

        const Json uid = at(config, "uid");
        auto matches = childStart::videoStreamMatches(channels, uid.is_string() ? uid.get<std::string>() : "", videoID);
        std::optional<std::string> codec;
        // With several matches the last one decides: h264 followed by hevc selects the decoder for
        // hevc.
        if (!matches.empty()) codec = matches.back().codec;
        std::optional<std::string> decoder;
        if (!codec) {
            logger.debug("ERRO: Set Video Decoder");
            decoder = childStart::fallbackDecoder;
        } else {
            decoder = childStart::cuvidDecoderOf(*codec);
        }

        // The decoder can be unset only after a codec was found, because the branch without a
        // codec sets the fallback. That is why *codec may be read for the message.
        if (!decoder) throw Error("no GPU decoder for the input's video codec '" + *codec + "'");
        const Json encoder = encoderOf(s);
        const bool rtsp = r.typePath == "rtsp";
        const std::optional<int> deint = childStart::cuvidDeintOf(deinterlaceMode);

        platform::InputNode inputNode;
        if (rtsp) {
            inputNode.inputOptions.emplace_back("rtsp_transport", "tcp");
            // Both branches write the same two options and differ only in their order.
            if (deint) {
                inputNode.inputOptions.emplace_back("hwaccel", "cuvid");
                inputNode.inputOptions.emplace_back("hwaccel_device", textForm(cuda_device));
            } else {
                inputNode.inputOptions.emplace_back("hwaccel_device", textForm(cuda_device));
                inputNode.inputOptions.emplace_back("hwaccel", "cuvid");
            }
        } else {
            inputNode.inputOptions.emplace_back("hwaccel", "cuvid");
            inputNode.inputOptions.emplace_back("hwaccel_device", textForm(cuda_device));
        }
        // Placed before -i, "vcodec" names the decoder for FFmpeg; the entry of the same name in
        // output_args names the encoder.
        inputNode.inputOptions.emplace_back("vcodec", *decoder);
        if (deint) inputNode.inputOptions.emplace_back("deint", std::to_string(*deint));
        // An option without a value, written as a bare "-re", which makes FFmpeg read the input at
        // its native rate.
        inputNode.inputOptions.emplace_back("re", std::nullopt);

        std::string ipMulticast;
        Json output_args = Json::object();
        std::optional<platform::OutputNode> node;
        if (r.typePath == "udp" || r.typePath == "srt") {
            if (r.typePath == "udp") {
                ipMulticast = childStart::multicastGroupOf(r.path);
                inputNode.inputUrl = platform::appendQuery(r.path, "localaddr=" + textForm(addr));
            } else {
                // In listener mode FFmpeg waits for the srt sender to connect instead of calling
                // it.
                inputNode.inputUrl = platform::appendQuery(r.path, "mode=listener");
            }
            // yadif_cuda only for the mode that names it; the decoder
            // deinterlaces for the others.
            const bool yadif = platform::wordEquals(deinterlaceMode, "yadif");
            output_args["filter_complex"] =
                filterGraph(videoLabel(r.typePath, videoID, mapFFmpeg), yadif, "yadif_cuda", "scale_npp", w, h);
            output_args["map"] = yadif ? "[s1]" : "[s0]";
            appendEncoderOptions(output_args, s, encoder, r.output, vBitrate, f, false);
            node.emplace(inputNode, textOf(outFilename), std::move(output_args));
        } else {
            inputNode.inputUrl = r.path;
            // For rtsp only the mode "yadif" adds the filter, as for udp and srt; for the
            // remaining schemes any mode adds it.
            const bool yadif = rtsp ? platform::wordEquals(deinterlaceMode, "yadif") : isInterlaced;
            if (rtsp) output_args["rtsp_transport"] = "tcp";
            appendEncoderOptions(output_args, s, encoder, r.output, vBitrate, f, false);
            node.emplace(scaledVideo(inputNode, yadif, "yadif_cuda", "scale_npp", w, h), textOf(outFilename),
                         std::move(output_args));
        }
        startAndRegister(*node, true, r, ipMulticast, addr, config, i, outFilename, logger, channels);
    });
}

}  // namespace pelk::vum::dak::videoRun
