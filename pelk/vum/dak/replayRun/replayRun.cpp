/*
 * Starts the FFmpeg children of a looping channel one after another, in output index order, and
 * hands each one to childStart::registerChild with its index, address and name. Names and the
 * input address are read inside the loop, so a missing value in output 2 throws when outputs 0 and
 * 1 have been dealt with already. An empty output list starts nothing.
 */
#include "pelk/vum/dak/replayRun/replayRun.hpp"

#include "pelk/vum/dak/childStart/childStart.hpp"
#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/srs/srs.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::replayRun {

using platform::at;
using platform::textOf;

void ffmpegRunLoop(const Record& configFile, const ProbeResult&, Logger& logger, Channels& channels) {
    Json uid = at(configFile, "uid");
    Json pipes = childStart::outputsOf(configFile);

    logger.debug("FFmpeg Loop");
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        Json nameResolution = at(at(pipes, i), "name");
        Json outFilename = childStart::rtmpAddress(textOf(uid), textOf(nameResolution));
        std::string path = platform::textForm(at(at(at(configFile, "in"), 0), "uri"));

        // FFmpeg applies an option to the file named after it: -re, -fflags and -stream_loop
        // belong to the input only while they stand before -i.
        std::vector<std::string> args = {
            "ffmpeg", "-re", "-fflags", "+genpts", "-stream_loop", "-1",      "-i",   path,
            "-dn",    "-f",  "flv",     "-acodec", "copy",         "-vcodec", "copy", outFilename.get<std::string>()};
        logger.debug(platform::redactArgs(args));
        sharedState::Pipe subProc =
            childStart::startGuarded([&] { return platform::ChildProcess::start(args); },
                                     [&](const sharedState::Pipe&) { srs::createMasterPlaylist(configFile, logger); },
                                     "ERRO: FFmpeg Run Async", logger);
        childStart::registerChild(configFile, channels, logger, subProc, {{i, outFilename, nameResolution}});
    }
}

}  // namespace pelk::vum::dak::replayRun
