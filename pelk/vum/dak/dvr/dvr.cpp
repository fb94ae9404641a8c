#include "pelk/vum/dak/dvr/dvr.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>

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

// The outputs whose recorder a thread is looking up or starting: a second
// thread that asks for the same output waits until the first is done.
// Never destroyed, as the registry.
class OutputHold {
public:
    explicit OutputHold(std::string target) : target_(std::move(target)) {
        std::unique_lock lock(held().mutex);
        held().released.wait(lock, [&] { return !held().targets.contains(target_); });
        held().targets.insert(target_);
    }
    ~OutputHold() {
        {
            std::lock_guard lock(held().mutex);
            held().targets.erase(target_);
        }
        held().released.notify_all();
    }
    OutputHold(const OutputHold&) = delete;
    OutputHold& operator=(const OutputHold&) = delete;

private:
    struct Held {
        std::mutex mutex;
        std::condition_variable released;
        std::set<std::string> targets;
    };
    static Held& held() {
        static auto* all = new Held;
        return *all;
    }
    std::string target_;
};

// The recorder started for the segment path target that still runs, or null.
sharedState::Pipe liveRecorderAt(const std::string& target) {
    for (const auto& item : recorders().snapshot())
        if (item.second->args().back() == target && !item.second->poll()) return item.second;
    return nullptr;
}

}  // namespace

sharedState::Pipe liveRecorderOf(const Json& uid, const Json& nameResolution) {
    return liveRecorderAt(outputFolder(uid, nameResolution) + "/" + std::string(segmentName));
}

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

    // Two recorders of one output would write the same segment files at
    // once: whoever asks (a start, a second start, the watchdog), an output
    // that has a live recorder keeps that one. The look-up, the start and
    // the registration are one step for the output, so that two callers at
    // the same time cannot both start one.
    std::optional<OutputHold> hold;
    sharedState::Pipe recorder;
    bool recording = false;
    bool started = platform::guard(logger, "ERRO: FFmpeg Run DVR", [&] {
        const std::string target = outputFolder(uid, nameResolution) + "/" + std::string(segmentName);
        hold.emplace(target);
        recorder = liveRecorderAt(target);
        if ((recording = recorder != nullptr)) return;
        recorder = platform::ChildProcess::start(
            {"ffmpeg", "-i", platform::textOf(outFilename), "-c", "copy", "-flags", "+global_header", "-f", "segment",
             "-segment_time", platform::textForm(segment), "-segment_format_options", "movflags=+faststart",
             "-reset_timestamps", "1", "-strftime", "1", target});
    });
    if (!started) return;
    if (recording)
        logger.debug("DVR: " + recorder->args().back() + " is recorded already by PID " +
                     std::to_string(recorder->pid()) + ": no second recorder");
    else
        sharedState::state().pipes.append(recorder);

    // A record without a usable packetizer fails the call, but only once the
    // recorder that runs is in the channel's entry, where the stops and the
    // watchdog find it.
    std::optional<std::string> packetizer;
    std::exception_ptr noPacketizer;
    try {
        packetizer = platform::textOf(platform::at(config, "packetizer"));
    } catch (...) {
        noPacketizer = std::current_exception();
    }
    sharedState::Entry entry = channels.at(uid.get<std::string>());
    const Json pid = recorder->pid();
    platform::locked([&] {
        auto lacks = [&](const Json& list) { return std::find(list.begin(), list.end(), pid) == list.end(); };
        // Recorders of these packetizers count as children of the channel too.
        if (packetizer && (packetizer->starts_with("lor") || packetizer->starts_with("sib")) &&
            (!recording || lacks(entry->pidList)))
            entry->pidList.push_back(pid);
        // Known by its handle before its id can be seen in dvrPids.
        if (!recording) recorders().append({uid.get<std::string>(), recorder});
        if (!recording || lacks(entry->dvrPids)) entry->dvrPids.push_back(pid);
    });
    hold.reset();
    if (noPacketizer) std::rethrow_exception(noPacketizer);
}

}  // namespace pelk::vum::dak::dvr
