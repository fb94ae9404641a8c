#include "pelk/vum/dak/dvr/dvr.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

// "DVR/<uid>/<name>/" and the segment name pattern: what a recorder writes,
// and how its output is known.
std::string segmentPath(const Json& uid, const Json& nameResolution) {
    return outputFolder(uid, nameResolution) + "/" + std::string(segmentName);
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

using Clock = std::chrono::steady_clock;

// A bound on how long a start waits for a stop, which kills what it stops
// at the end of one grace: well beyond that, so that only a stop that never
// ends (there is none) could make a start go on early.
constexpr auto stopWait = recorderGrace + std::chrono::seconds(25);

// The recorders asked to close their segments that have not ended yet,
// whoever asked them: a stop, or a start that makes way for a new publisher.
// Each gets one SIGINT, whoever asks again. Never destroyed: a stop may
// still run at the exit.
class Asked {
public:
    static Asked& all() {
        static auto* asked = new Asked;
        return *asked;
    }

    // A stop's ask: the end of the recorder's grace, set by the first stop
    // that asks it.
    Clock::time_point byStop(const sharedState::Pipe& recorder) {
        std::lock_guard lock(mutex_);
        Entry& entry = entryOf(recorder);
        if (!entry.graceEnd) entry.graceEnd = Clock::now() + recorderGrace;
        ++entry.stops;
        return *entry.graceEnd;
    }
    // A start's ask: no grace, the recorder closes at its next packet.
    void byStart(const sharedState::Pipe& recorder) {
        std::lock_guard lock(mutex_);
        entryOf(recorder);
    }
    // One of the stops that asked the recorder is over (and the recorder
    // has ended).
    void stopOver(const sharedState::Pipe& recorder) {
        {
            std::lock_guard lock(mutex_);
            auto it = asked_.find(recorder.get());
            if (it != asked_.end() && --it->second.stops <= 0) asked_.erase(it);
        }
        changed_.notify_all();
    }
    // Whether a stop in progress ends the recorder.
    bool stopping(const sharedState::Pipe& recorder) {
        std::lock_guard lock(mutex_);
        auto it = asked_.find(recorder.get());
        return it != asked_.end() && it->second.stops > 0;
    }
    // Waits until no stop in progress ends a recorder that `concerns`
    // names, at most stopWait.
    void awaitStops(const std::function<bool(const platform::ChildProcess&)>& concerns) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, Clock::now() + stopWait, [&] {
            return std::none_of(asked_.begin(), asked_.end(),
                                [&](const auto& item) { return item.second.stops > 0 && concerns(*item.first); });
        });
    }

private:
    struct Entry {
        sharedState::Pipe recorder;
        std::optional<Clock::time_point> graceEnd;  // none while only a start has asked it
        int stops = 0;                              // the stops in progress that end it
    };
    // The recorder's entry; a recorder not asked yet gets its SIGINT now.
    Entry& entryOf(const sharedState::Pipe& recorder) {
        // Those that only a start had asked, and that have closed since.
        std::erase_if(asked_, [](const auto& item) { return item.second.stops == 0 && item.second.recorder->poll(); });
        auto it = asked_.find(recorder.get());
        if (it == asked_.end()) {
            recorder->signal(SIGINT);
            it = asked_.emplace(recorder.get(), Entry{recorder, std::nullopt, 0}).first;
        }
        return it->second;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const platform::ChildProcess*, Entry> asked_;
};

// Whether a running child of the service other than publisher, and no
// recorder, publishes to address.
bool publishedByAnother(const sharedState::Pipe& publisher, const std::string& address) {
    for (const auto& child : sharedState::state().pipes.snapshot()) {
        if (child == publisher || isRecorder(*child) || child->poll()) continue;
        const auto& args = child->args();
        if (std::find(args.begin(), args.end(), address) != args.end()) return true;
    }
    return false;
}

// The output's live recorder when the publisher publishes it anew (no other
// child of the service publishes its address): a recorder left from an
// earlier publisher, which must make way. Null otherwise, and for one that a
// stop is ending.
sharedState::Pipe earlierRecorder(const std::string& target, const sharedState::Pipe& publisher,
                                  const std::string& address) {
    auto recorder = liveRecorderAt(target);
    if (!recorder || !publisher || Asked::all().stopping(recorder) || publishedByAnother(publisher, address))
        return nullptr;
    return recorder;
}

// Waits until the recorder has ended, while the publisher runs, at most
// until the deadline; whether it has ended.
bool closedWhilePublished(const sharedState::Pipe& recorder, const sharedState::Pipe& publisher,
                          Clock::time_point deadline) {
    constexpr auto slice = std::chrono::milliseconds(100);
    while (!recorder->poll()) {
        if (publisher->poll() || Clock::now() >= deadline) return recorder->poll().has_value();
        recorder->waitFor(slice);
    }
    return true;
}

// Waits until the stops that may be ending the earlier recorder are over;
// whether there is still something to record: the publisher, when there is
// one, still runs. A stop that ended both leaves nothing.
bool publishesAfterStops(const sharedState::Pipe& earlier, const sharedState::Pipe& publisher) {
    Asked::all().awaitStops([&](const platform::ChildProcess& r) { return &r == earlier.get(); });
    return !publisher || !publisher->poll();
}

}  // namespace

RecorderStop::~RecorderStop() {
    try {
        end();
    } catch (...) {
        std::cerr << "vum-dak: stop of DVR recorders: " << platform::currentError() << std::endl;
    }
    for (const auto& recorder : recorders_) Asked::all().stopOver(recorder);
}

void RecorderStop::add(const sharedState::Pipe& recorder) {
    graceEnds_.push_back(Asked::all().byStop(recorder));
    recorders_.push_back(recorder);
}

void RecorderStop::end() {
    if (ended_) return;
    ended_ = true;
    for (std::size_t i = 0; i < recorders_.size(); ++i) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnds_[i] - Clock::now());
        recorders_[i]->waitFor(std::max(left, std::chrono::milliseconds(0)));
    }
    for (const auto& recorder : recorders_) recorder->kill();
    for (const auto& recorder : recorders_) recorder->wait();
}

void makeWay(const Json& uid, const Json& nameResolution, const Json& outFilename, const sharedState::Pipe& publisher) {
    try {
        const std::string target = segmentPath(uid, nameResolution);
        OutputHold hold(target);
        if (auto earlier = earlierRecorder(target, publisher, platform::textOf(outFilename)))
            Asked::all().byStart(earlier);
    } catch (...) {
        // ffmpegRunDVR meets the same fault and logs it.
    }
}

void awaitStops(const std::string& uid) {
    const std::string folder = "DVR/" + uid + "/";
    Asked::all().awaitStops(
        [&](const platform::ChildProcess& recorder) { return recorder.args().back().starts_with(folder); });
}

sharedState::Pipe liveRecorderOf(const Json& uid, const Json& nameResolution) {
    return liveRecorderAt(segmentPath(uid, nameResolution));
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
                  Logger& logger, const sharedState::Pipe& publisher) {
    Json uid = platform::at(config, "uid");
    Json segment = platform::locked([] { return sharedState::state().DVRsegment; });
    createDir(logger, uid, nameResolution);

    // Two recorders of one output would write the same segment files at
    // once: whoever asks (a start, a second start, the watchdog), an output
    // that has a live recorder keeps that one. The look-up, the start and
    // the registration are one step for the output, so that two callers at
    // the same time cannot both start one. The waits below are not: the
    // watchdog and the other starts look the output up meanwhile.
    std::optional<OutputHold> hold;
    sharedState::Pipe recorder, replaced, awaited, handedOver;
    bool recording = false, closing = false;
    bool started = platform::guard(logger, "ERRO: FFmpeg Run DVR", [&] {
        const std::string target = segmentPath(uid, nameResolution);
        for (;;) {
            hold.emplace(target);
            recorder = liveRecorderAt(target);
            if (recorder && recorder != awaited && Asked::all().stopping(recorder)) {
                // A recorder that a stop is ending is not the output's: the
                // output's recorder starts once that stop is over.
                awaited = recorder;
                hold.reset();
                if (!publishesAfterStops(awaited, publisher)) {
                    recorder = nullptr;
                    return;
                }
                continue;
            }
            if (recorder && !handedOver && earlierRecorder(target, publisher, platform::textOf(outFilename))) {
                // The output's recorder is left from an earlier publisher: it
                // would carry that session's timestamps into this one. It
                // closes its segment at its next packet, the new publisher's
                // first, and a recorder of this session takes its place.
                handedOver = recorder;
                logger.debug("DVR: " + target + " was recorded by PID " + std::to_string(recorder->pid()) +
                             " from an earlier publisher: it closes its segment, a new recorder follows");
                Asked::all().byStart(recorder);
                hold.reset();
                if (closedWhilePublished(recorder, publisher, Clock::now() + handoverWait)) {
                    replaced = recorder;
                    if (!publishesAfterStops(replaced, publisher)) {
                        recorder = nullptr;
                        return;
                    }
                }
                continue;
            }
            closing = recorder && recorder == handedOver && !replaced;
            break;
        }
        if ((recording = recorder != nullptr)) return;
        recorder = platform::ChildProcess::start(
            {"ffmpeg", "-i", platform::textOf(outFilename), "-c", "copy", "-flags", "+global_header", "-f", "segment",
             "-segment_time", platform::textForm(segment), "-segment_format_options", "movflags=+faststart",
             "-reset_timestamps", "1", "-strftime", "1", target});
    });
    if (!started || !recorder) return;
    if (closing)
        logger.debug("DVR: " + recorder->args().back() + " is recorded by PID " + std::to_string(recorder->pid()) +
                     " until its segment closes: the new recorder starts then");
    else if (recording)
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
    if (closing) {
        // The earlier recorder's segment closes at the new publisher's
        // first packet, however late that comes: the output's recorder of
        // this session starts then, as long as the publisher runs.
        std::thread([=, &channels, &logger, earlier = recorder] {
            try {
                if (!closedWhilePublished(earlier, publisher, Clock::time_point::max())) return;
                if (!publishesAfterStops(earlier, publisher)) return;
                ffmpegRunDVR(config, outFilename, nameResolution, channels, logger);
            } catch (...) {
                std::cerr << platform::escapeControls("vum-dak: DVR after an earlier recorder: " +
                                                      platform::currentError())
                          << std::endl;
            }
        }).detach();
    }
    if (noPacketizer) std::rethrow_exception(noPacketizer);
}

}  // namespace pelk::vum::dak::dvr
