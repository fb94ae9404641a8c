#include "pelk/vum/dak/childStart/childStart.hpp"

#include <iostream>

#include "pelk/vum/dak/dvr/dvr.hpp"
#include "pelk/vum/dak/sockets/sockets.hpp"
#include "pelk/vum/dak/srs/srs.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::childStart {

platform::RunFlags runFlags(bool pipeStdout) {
    platform::RunFlags flags;
    flags.pipeStdin = true;
    flags.pipeStdout = pipeStdout;
    flags.quiet = platform::equalsTrue(platform::locked([] { return sharedState::state().quietMode; }));
    return flags;
}

platform::InputNode cpuInputNode(const platform::ProbeResult& input, const std::string& typePath) {
    platform::InputNode node = platform::inputNodeOf(input);
    if (typePath == "rtsp") node.inputOptions.insert(node.inputOptions.begin(), {"rtsp_transport", "tcp"});
    return node;
}

void unlessRefused(Logger& logger, const std::function<void()>& work) {
    try {
        work();
    } catch (const Refused& refusal) {
        // The service log holds the start's one failure message, as for a
        // child that could not be started; why this output was refused goes
        // to standard error, as the end of a thread does.
        logger.debug("ERRO: FFmpeg Run Async");
        std::cerr << platform::escapeControls(std::string("vum-dak: FFmpeg Run Async: ") + refusal.what()) << std::endl;
    }
}

Pipe startGuarded(const StartStep& startStep, const AfterStart& afterStart, const std::string& failureMessage,
                  Logger& logger) {
    Pipe subProc;
    platform::guard(logger, failureMessage, [&] {
        subProc = startStep();
        if (!subProc) throw platform::Error("the start step gave no child");
        sharedState::state().pipes.append(subProc);
        if (afterStart) afterStart(subProc);
    });
    return subProc;
}

Pipe startChild(const StartStep& startStep, const Json& typePath, const Json& ipMulticast, const Json& addr,
                Logger& logger) {
    AfterStart join;
    if (platform::wordEquals(typePath, "udp"))
        join = [&](const Pipe& subProc) { sockets::joinGroup(ipMulticast, addr, subProc, logger); };
    return startGuarded(startStep, join, "ERRO: FFmpeg Run Async", logger);
}

void registerChild(const Record& configFile, Channels& channels, Logger& logger, const Pipe& subProc,
                   const std::vector<OutputTriple>& outputs) {
    if (!subProc) return;
    std::string uid = platform::textOf(platform::at(configFile, "uid"));
    sharedState::Entry entry = channels.at(uid);
    const long long pid = subProc->pid();
    platform::locked([&] { entry->pidList.push_back(pid); });
    logger.debug("UID: " + uid + ", PID: " + std::to_string(pid));
    srs::createMasterPlaylist(configFile, logger);
    // The outputs of one child are handed over to their new recorders side
    // by side (and, inside a channel start, beside its later children too).
    dvr::Handovers handovers;
    for (const auto& output : outputs) {
        Json dvrFlag = platform::at(platform::at(platform::at(configFile, "pipes"), output.index), "dvr");
        if (platform::equalsTrue(dvrFlag))
            dvr::ffmpegRunDVR(configFile, output.outFilename, output.nameResolution, channels, logger, subProc);
        else
            dvr::publishedAnew(configFile, output.outFilename, output.nameResolution, channels, logger, subProc);
    }
}

}  // namespace pelk::vum::dak::childStart
