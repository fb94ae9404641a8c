#include "pelk/vum/dak/dvr/dvr.hpp"

#include <filesystem>

#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::dvr {

namespace {

// "DVR/<uid>/<name>": both parts must be identifiers, so that the folder
// stays inside the DVR store.
std::string outputFolder(const Json& uid, const Json& nameResolution) {
    platform::checkIdentifier(uid, "uid");
    platform::checkIdentifier(nameResolution, "output name");
    return "DVR/" + uid.get<std::string>() + "/" + nameResolution.get<std::string>();
}

// Every recorder started, with its channel, until the watchdog replaces it.
// Never destroyed: the monitor that looks recorders up may still run while
// the process exits.
platform::Registry<std::pair<std::string, sharedState::Pipe>>& recorders() {
    static auto* all = new platform::Registry<std::pair<std::string, sharedState::Pipe>>;
    return *all;
}

}  // namespace

sharedState::Pipe recorderOf(const std::string& uid, long long pid) {
    sharedState::Pipe found;
    for (const auto& [channel, recorder] : recorders().snapshot())
        if (channel == uid && recorder->pid() == pid) found = recorder;
    return found;
}

void forgetRecorder(const sharedState::Pipe& recorder) {
    for (const auto& item : recorders().snapshot())
        if (item.second == recorder) recorders().remove(item);
}

void createDir(Logger& logger, const Json& uid, const Json& nameResolution) {
    platform::guard(logger, "Erro na criação do diretório", [&] {
        std::string folder = outputFolder(uid, nameResolution);
        if (std::filesystem::is_directory(folder)) return;
        std::filesystem::create_directories(folder);
        logger.debug("Criando Diretório: " + folder);
    });
}

void ffmpegRunDVR(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                  Logger& logger) {
    Json uid = platform::at(config, "uid");
    Json segment = platform::locked([] { return sharedState::state().DVRsegment; });
    createDir(logger, uid, nameResolution);

    sharedState::Pipe recorder;
    bool started = platform::guard(logger, "ERRO: FFmpeg Run DVR", [&] {
        std::vector<std::string> args = {"ffmpeg",
                                         "-i",
                                         platform::textOf(outFilename),
                                         "-c",
                                         "copy",
                                         "-flags",
                                         "+global_header",
                                         "-f",
                                         "segment",
                                         "-segment_time",
                                         platform::textForm(segment),
                                         "-segment_format_options",
                                         "movflags=+faststart",
                                         "-reset_timestamps",
                                         "1",
                                         "-strftime",
                                         "1",
                                         outputFolder(uid, nameResolution) + "/" + std::string(segmentName)};
        recorder = platform::ChildProcess::start(args);
    });
    if (!started) return;
    sharedState::state().pipes.append(recorder);

    std::string packetizer = platform::textOf(platform::at(config, "packetizer"));
    sharedState::Entry entry = channels.at(uid.get<std::string>());
    platform::locked([&] {
        // Recorders of these packetizers count as children of the channel too.
        if (packetizer.starts_with("lor") || packetizer.starts_with("sib")) entry->pidList.push_back(recorder->pid());
        // Known by its handle before its id can be seen in dvrPids.
        recorders().append({uid.get<std::string>(), recorder});
        entry->dvrPids.push_back(recorder->pid());
    });
}

}  // namespace pelk::vum::dak::dvr
