#include "pelk/vum/dak/relayRun/relayRun.hpp"

#include <optional>

#include "pelk/vum/dak/childStart/childStart.hpp"
#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/sets/sets.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::relayRun {

using platform::at;
using platform::Error;
using platform::textForm;
using platform::textOf;

namespace {

// The -map selector of one stream kind ("v" or "a") of a udp or srt input.
// FFmpeg refuses an empty stream id ("i:"), so a stream without an id is taken
// from the output's program, and without a program it is the input's first
// stream of that kind.
std::string streamMap(const Json& id, const Json& pID, const char* kind) {
    std::string idText = textForm(id);
    if (!idText.empty()) return "i:" + idText;
    if (!pID.is_null() && !textForm(pID).empty()) return "p:" + textForm(pID) + ":" + kind + ":0";
    return std::string(kind) + ":0";
}

}  // namespace

void ffmpegRunPass(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels) {
    Json uid = at(configFile, "uid");
    Json pipes = at(configFile, "pipes");
    // The input URL must be a text before anything is logged or started.
    textOf(at(at(at(configFile, "in"), 0), "uri"));
    if (!pipes.is_array()) throw Error("'pipes' of the channel is not a list");

    Json videoID = "";
    Json audioID = "";
    // Unset until a map step succeeds; a runner that needs it then takes the
    // input's first audio stream.
    std::optional<Json> mapFFmpeg;

    logger.debug("FFmpeg Run Pass");
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        Json output = at(pipes, i);
        Json nameResolution = at(output, "name");
        platform::integerOf(at(at(output, "scale"), "vheight"));

        Json programID;
        if (childStart::programAndVideoIds(output, programID, videoID)) audioID = childStart::audioIdOf(output);

        childStart::mapStep(configFile, programID, logger, mapFFmpeg);

        Json f = "flv";
        Json outFilename = childStart::rtmpAddress(textOf(uid), textOf(nameResolution));
        ffmpegRun_CPU_Pass(inputStream, configFile, i, outFilename, mapFFmpeg.value_or(Json(nullptr)), f, videoID,
                           audioID, programID, logger, channels);
    }
}

void ffmpegRun_CPU_Pass(const ProbeResult& input, const Record& config, std::size_t i, const Json& outFilename,
                        const Json& mapFFmpeg, const Json& f, const Json& vID, const Json& aID, const Json& pID,
                        Logger& logger, Channels& channels) {
    Json in0 = at(at(config, "in"), 0);
    std::string path = textOf(at(in0, "uri"));
    Json nameResolution = at(at(at(config, "pipes"), i), "name");
    std::string typePath = platform::schemeOf(path);

    Json addr = childStart::interfaceAddressOf(in0);

    std::string output = childStart::rtmpAddress(textForm(at(config, "uid")), textForm(nameResolution));
    childStart::StartStep startStep;
    if (typePath == "udp" || typePath == "srt") {
        std::string inputUrl;
        if (typePath == "udp") {
            // The group of the input stands after "://".
            if (path.find("://") == std::string::npos) throw Error("udp input '" + path + "' has no '://'");
            inputUrl = path + "?localaddr=" + textForm(addr);
        } else {
            inputUrl = path + "?mode=listener";
        }
        std::vector<std::string> args = {"ffmpeg",
                                         "-i",
                                         inputUrl,
                                         "-map",
                                         streamMap(vID, pID, "v"),
                                         "-map",
                                         streamMap(aID, pID, "a"),
                                         "-f",
                                         "flv",
                                         "-acodec",
                                         "copy",
                                         "-vcodec",
                                         "copy",
                                         output};
        logger.debug(platform::redactArgs(args));
        startStep = [args] { return platform::ChildProcess::start(args); };
    } else if (typePath == "rtsp") {
        // The input's video, and its audio through the stream map: the whole
        // input with the audio map alone would publish no video.
        Json options = Json::object();
        options["map"] = mapFFmpeg.is_null() ? Json("a:0") : mapFFmpeg;
        options["vcodec"] = "copy";
        options["acodec"] = "copy";
        options["f"] = f;
        platform::OutputNode node(platform::Stream::video(platform::inputNodeOf(input)), textOf(outFilename),
                                  std::move(options));
        logger.debug(node.logText());
        startStep = [node, flags = childStart::runFlags()] { return node.runAsync(flags); };
    } else {
        std::vector<std::string> args = {"ffmpeg", "-re",     "-fflags", "+genpts", "-i",   path,  "-f",
                                         "flv",    "-acodec", "copy",    "-vcodec", "copy", output};
        logger.debug(platform::redactArgs(args));
        startStep = [args] { return platform::ChildProcess::start(args); };
    }

    sharedState::Pipe subProc = childStart::startGuarded(startStep, {}, "ERRO: FFmpeg Run", logger);
    childStart::registerChild(config, channels, logger, subProc, {{i, outFilename, nameResolution}});
}

}  // namespace pelk::vum::dak::relayRun
