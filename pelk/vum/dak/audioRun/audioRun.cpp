#include "pelk/vum/dak/audioRun/audioRun.hpp"

#include <optional>
#include <string>
#include <utility>

#include "pelk/vum/dak/childStart/childStart.hpp"
#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/sets/sets.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::audioRun {

using platform::at;
using platform::Error;
using platform::textForm;
using platform::textOf;

namespace {

// The audio stream of a udp or srt input: the stream aID, else the first
// audio stream of the output's program (FLV takes one audio stream, and a
// program may carry several), else the input's first audio stream.
std::string audioSelector(const std::string& typePath, const Json& aID, const Json& mapFFmpeg) {
    std::string id = textForm(aID);
    if (!id.empty()) return "a:i:" + id;
    if (auto program = childStart::selectingProgramOf(typePath, mapFFmpeg)) return "0:p:" + *program + ":a:0";
    return "0:a:0";
}

}  // namespace

void ffmpegRunAudioOnly(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels) {
    const Json outputType = at(at(at(configFile, "out"), 0), "type");
    const Json uid = at(configFile, "uid");
    const Json pipes = childStart::outputsOf(configFile);

    // The audio id carries over to an output without `vprogram`; the stream
    // map stays unset until a map step succeeds, and the runner then takes the
    // input's first audio stream.
    Json audioID = "";
    std::optional<Json> mapFFmpeg;

    logger.debug("FFmpeg Run Audio Only");
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        const Json p = at(pipes, i);
        const Json nameResolution = at(p, "name");
        const Json aBitrate = platform::integerOf(at(at(p, "encode"), "abitrate"));

        Json programID = "";
        if (p.is_object() && p.contains("vprogram")) {
            std::string text = textForm(p["vprogram"]);
            programID = text.substr(0, text.find('.'));
            audioID = childStart::audioIdOf(p);
        }

        childStart::mapStep(configFile, programID, logger, mapFFmpeg);
        const childStart::Publishing out = childStart::publishingOf(outputType, uid, nameResolution);
        ffmpegRun_CPU_AudioOnly(inputStream, configFile, i, out.outFilename, mapFFmpeg.value_or(Json(nullptr)),
                                aBitrate, out.f, audioID, programID, logger, channels);
    }
}

void ffmpegRun_CPU_AudioOnly(const ProbeResult& inputurl, const Record& config, std::size_t i, const Json& outFilename,
                             const Json& mapFFmpeg, const Json& aBitrate, const Json& f, const Json& aID,
                             const Json& /*pID*/, Logger& logger, Channels& channels) {
    childStart::unlessRefused(logger, [&] {
        const Json in0 = at(at(config, "in"), 0);
        const std::string path = textOf(at(in0, "uri"));
        const Json nameResolution = at(at(at(config, "pipes"), i), "name");
        const std::string typePath = platform::schemeOf(path);

        std::optional<sets::AudioCodec> codec;
        platform::guard(logger, "ERRO: Set Audio Codec", [&] { codec = sets::setAudioCodec(config, i, logger); });
        std::optional<Json> audioQuality;
        platform::guard(logger, "ERRO: Set Audio Quality",
                        [&] { audioQuality = sets::setAudioQuality(config, i, logger); });
        const Json addr = childStart::interfaceAddressOf(in0);

        std::string ipMulticast;
        if (typePath == "udp") ipMulticast = childStart::multicastGroupOf(path);

        if (!codec) throw Error("the output's audio codec could not be mapped");
        if (!audioQuality) throw Error("the output's audio quality could not be mapped");
        Json output_args = Json::object();
        if (typePath == "udp" || typePath == "srt") {
            output_args["map"] = audioSelector(typePath, aID, mapFFmpeg);
        } else {
            output_args["map"] = mapFFmpeg.is_null() ? Json("0:a:0") : mapFFmpeg;
        }
        // The rate is a bit rate: as "q:a" (the quality letter of "vbr") FFmpeg
        // would read it as a quality scale and encode at an unrelated rate.
        output_args["b:a"] = aBitrate;
        output_args["acodec"] = codec->codec;
        // An empty profile (stream copy, MP3) is refused by FFmpeg as a value.
        if (!platform::wordEquals(codec->profile, "") && !platform::wordEquals(codec->codec, "libmp3lame"))
            output_args["profile:a"] = codec->profile;
        output_args["f"] = f;
        // FFmpeg's AAC encoder counts the LTP profile as experimental.
        if (platform::wordEquals(codec->profile, "aac_ltp")) output_args["strict"] = -2;

        auto makeNode = [&] {
            return platform::OutputNode(childStart::cpuInputNode(inputurl, typePath), textOf(outFilename), output_args);
        };
        // For a udp input the log shows the input, and the node is made inside
        // the guarded start.
        std::optional<platform::OutputNode> node;
        if (typePath == "udp") {
            logger.debug(platform::logText(inputurl));
        } else {
            node.emplace(makeNode());
            logger.debug(node->logText());
        }
        const platform::RunFlags flags = childStart::runFlags();
        sharedState::Pipe subProc =
            childStart::startChild([&] { return node ? node->runAsync(flags) : makeNode().runAsync(flags); }, typePath,
                                   ipMulticast, addr, logger);
        childStart::registerChild(config, channels, logger, subProc, {{i, outFilename, nameResolution}});
    });
}

}  // namespace pelk::vum::dak::audioRun
