#include "pelk/vum/dak/dvr/dvr.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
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

// Whether child writes to address: it is one of its outputs (an argument
// that no "-i" comes before), not an input it reads.
bool writesTo(const platform::ChildProcess& child, const std::string& address) {
    const auto& args = child.args();
    for (std::size_t k = 1; k < args.size(); ++k)
        if (args[k] == address && args[k - 1] != "-i") return true;
    return false;
}

// Whether a running child of the service other than `except`, and no
// recorder, publishes to address; with olderOnly, only the children started
// before `except` count.
bool publishedBy(const std::string& address, const sharedState::Pipe& except = nullptr, bool olderOnly = false) {
    const auto children = sharedState::state().pipes.snapshot();
    if (olderOnly && std::find(children.begin(), children.end(), except) == children.end()) olderOnly = false;
    for (const auto& child : children) {
        if (child == except) {
            if (olderOnly) return false;
            continue;
        }
        if (isRecorder(*child) || child->poll()) continue;
        if (writesTo(*child, address)) return true;
    }
    return false;
}

// Whether the output's live recorder is left from an earlier publisher when
// publisher publishes the output anew: no child of the service started
// before publisher still publishes its address, so whatever the recorder
// read came from a publisher that has gone. A child started after it is
// another start's new publisher, not what the recorder has been reading.
// A stop that is ending the recorder decides for it.
bool fromEarlierPublisher(const sharedState::Pipe& recorder, const sharedState::Pipe& publisher,
                          const std::string& address) {
    return recorder && publisher && !Asked::all().stopping(recorder) && !publishedBy(address, publisher, true);
}

// Waits until the stops that may be ending the recorder are over.
void awaitStopsOf(const sharedState::Pipe& recorder) {
    Asked::all().awaitStops([&](const platform::ChildProcess& r) { return &r == recorder.get(); });
}

// Whether there is still something to record for a start once what it
// waited for is over: the start's publisher still runs, or another child of
// the service publishes the output's address. The watchdog (no publisher)
// always records.
bool stillPublished(const sharedState::Pipe& publisher, const std::string& address) {
    return !publisher || !publisher->poll() || publishedBy(address, publisher);
}

// Segments are named by the second they open in. An earlier recorder that
// opened one in the very second it ended would share that name with the
// first segment of a recorder started in the same second: the new one then
// starts in the next second.
void afterItsLastSecond(const std::string& target, std::chrono::system_clock::time_point ended) {
    const std::time_t at = std::chrono::system_clock::to_time_t(ended);
    std::tm local{};
    char name[64];
    if (!::localtime_r(&at, &local) || !std::strftime(name, sizeof name, segmentName.data(), &local)) return;
    std::error_code unreadable;
    if (!std::filesystem::exists(std::filesystem::path(target).parent_path() / name, unreadable)) return;
    std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(ended) + std::chrono::seconds(1));
}

// How long a start that publishes an output anew waits for an earlier
// recorder that reads the very address it publishes and whose input the
// service cannot end (a multicast group): such a recorder closes its segment
// at its next packet, the new publisher's first, which comes once that
// publisher has opened its own input.
constexpr std::chrono::seconds handoverWait{20};

// Asks a recorder left from an earlier publisher to close its segment now.
// It acts on its SIGINT only at its next packet, and the media server sends
// it none until a publisher comes, while the new publisher's first packets
// must not reach it (they would carry another session's timestamps into its
// segment, or open a segment beside the new recorder's): its connection to
// the media server is ended as well, and it closes its segment at that end
// of stream, at once. Gives how long it may take: its grace, or, for one
// whose input cannot be ended and that reads what the new publisher
// publishes, until that publisher's first packet.
std::chrono::milliseconds askToClose(const sharedState::Pipe& recorder, const std::string& address, Logger& logger) {
    Asked::all().byStart(recorder);
    int ended = 0;
    try {
        ended = recorder->endConnections();
    } catch (...) {
        logger.debug("DVR: PID " + std::to_string(recorder->pid()) +
                     " closes its segment at its next packet: " + platform::currentError());
    }
    const auto recorded = recordedOutput(*recorder);
    if (ended == 0 && recorded && recorded->source == address)
        return std::chrono::duration_cast<std::chrono::milliseconds>(handoverWait);
    return std::chrono::duration_cast<std::chrono::milliseconds>(recorderGrace);
}

// Waits until a recorder asked by askToClose has ended and been collected,
// at most the time it was given (its grace once the start's publisher has
// ended: no packet comes then); one still running then is killed. Gives
// when it ended.
std::chrono::system_clock::time_point awaitClosed(const sharedState::Pipe& recorder, std::chrono::milliseconds given,
                                                  const sharedState::Pipe& publisher, Logger& logger) {
    const auto asked = Clock::now();
    auto deadline = asked + given;
    while (!recorder->waitFor(std::chrono::milliseconds(100))) {
        if (publisher && publisher->poll()) deadline = std::min(deadline, asked + recorderGrace);
        if (Clock::now() < deadline) continue;
        logger.debug("DVR: " + recorder->args().back() + ": PID " + std::to_string(recorder->pid()) +
                     " did not close its segment in time: killed");
        recorder->kill();
        break;
    }
    recorder->wait();
    return std::chrono::system_clock::now();
}

// The hand-overs of the channel start running in this thread, or null.
thread_local Handovers* currentStart = nullptr;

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

namespace {

// One call's recording of one output: what ffmpegRunDVR was given, and the
// segment path and the address read from it.
struct Recording {
    Record config;
    Channels* channels;
    Logger* logger;
    sharedState::Pipe publisher;
    std::string target;
    std::string address;
};

// Puts the recorder that records the output into the channel's lists (a
// recorder kept from before only where it is missing). A record without a
// usable packetizer is given back as the error of the call, once the
// recorder is in the channel's entry, where the stops and the watchdog find
// it.
std::exception_ptr registerRecorder(const Recording& r, const sharedState::Pipe& recorder, bool kept) {
    std::optional<std::string> packetizer;
    std::exception_ptr noPacketizer;
    try {
        packetizer = platform::textOf(platform::at(r.config, "packetizer"));
    } catch (...) {
        noPacketizer = std::current_exception();
    }
    const std::string uid = platform::at(r.config, "uid").get<std::string>();
    sharedState::Entry entry = r.channels->at(uid);
    const Json pid = recorder->pid();
    platform::locked([&] {
        auto lacks = [&](const Json& list) { return std::find(list.begin(), list.end(), pid) == list.end(); };
        // Recorders of these packetizers count as children of the channel too.
        if (packetizer && (packetizer->starts_with("lor") || packetizer->starts_with("sib")) &&
            (!kept || lacks(entry->pidList)))
            entry->pidList.push_back(pid);
        // Known by its handle before its id can be seen in dvrPids.
        if (!kept) recorders().append({uid, recorder});
        if (!kept || lacks(entry->dvrPids)) entry->dvrPids.push_back(pid);
    });
    return noPacketizer;
}

// An earlier recorder asked to close, and how long it may take.
struct Closing {
    sharedState::Pipe recorder;
    std::chrono::milliseconds given{0};
};

// What became of the output for one caller: its live recorder, kept from
// before, or the earlier recorder it must hand over to a new one; neither
// when a recorder is to be started, unless nothing is left to record once
// what the caller waited for is over.
struct Decision {
    sharedState::Pipe kept;
    sharedState::Pipe handover;
    bool nothingLeft = false;
};

// Looks the output up, the caller holding it, and waits out what must end
// first: an earlier recorder that this caller's hand-over has asked to
// close, and a stop that is ending the output's recorder (the output's
// recorder starts once that stop is over).
Decision decide(const Recording& r, const Closing& asked) {
    bool waited = asked.recorder != nullptr;
    if (asked.recorder) afterItsLastSecond(r.target, awaitClosed(asked.recorder, asked.given, r.publisher, *r.logger));
    for (;;) {
        auto recorder = liveRecorderAt(r.target);
        if (recorder && Asked::all().stopping(recorder)) {
            awaitStopsOf(recorder);
            waited = true;
            continue;
        }
        if (waited && !stillPublished(r.publisher, r.address)) return {nullptr, nullptr, true};
        if (recorder && fromEarlierPublisher(recorder, r.publisher, r.address)) return {nullptr, recorder};
        return {recorder, nullptr};
    }
}

// Starts the output's recorder, or keeps the live one, and registers it.
std::exception_ptr startOrKeep(const Recording& r, const Decision& d) {
    if (d.nothingLeft) return nullptr;
    sharedState::Pipe recorder = d.kept;
    bool started = platform::guard(*r.logger, "ERRO: FFmpeg Run DVR", [&] {
        if (recorder) return;
        Json segment = platform::locked([] { return sharedState::state().DVRsegment; });
        recorder = platform::ChildProcess::start({"ffmpeg", "-i", r.address, "-c", "copy", "-flags", "+global_header",
                                                  "-f", "segment", "-segment_time", platform::textForm(segment),
                                                  "-segment_format_options", "movflags=+faststart", "-reset_timestamps",
                                                  "1", "-strftime", "1", r.target});
    });
    if (!started || !recorder) return nullptr;
    if (d.kept)
        r.logger->debug("DVR: " + r.target + " is recorded already by PID " + std::to_string(recorder->pid()) +
                        ": no second recorder");
    else
        sharedState::state().pipes.append(recorder);
    return registerRecorder(r, recorder, d.kept != nullptr);
}

// The rest of a hand-over, the output held: once the earlier recorder has
// closed its segment, the recorder of the new session starts, as long as a
// child of the service publishes the output.
std::exception_ptr handOver(const Recording& r, Closing asked) {
    for (;;) {
        Decision d = decide(r, asked);
        if (!d.handover) return startOrKeep(r, d);
        asked = {d.handover, askToClose(d.handover, r.address, *r.logger)};
    }
}

}  // namespace

Handovers::Handovers() : outer_(currentStart) {
    if (!outer_) currentStart = this;
}

Handovers::~Handovers() {
    if (outer_) return;
    currentStart = nullptr;
    for (auto& handover : running_) handover.join();
}

void Handovers::add(std::thread handover) { running_.push_back(std::move(handover)); }

void ffmpegRunDVR(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                  Logger& logger, const sharedState::Pipe& publisher) {
    Json uid = platform::at(config, "uid");
    createDir(logger, uid, nameResolution);

    // Two recorders of one output would write the same segment files at
    // once: whoever asks (a start, a second start, the watchdog), the
    // output has one owner at a time, which looks it up, waits out what
    // must end first, and starts and registers its recorder; the others
    // wait meanwhile, and then find its recorder.
    Recording r{config, &channels, &logger, publisher, {}, {}};
    std::unique_ptr<OutputHold> hold;
    Decision d;
    if (!platform::guard(logger, "ERRO: FFmpeg Run DVR", [&] {
            r.target = segmentPath(uid, nameResolution);
            r.address = platform::textOf(outFilename);
            hold = std::make_unique<OutputHold>(r.target);
            d = decide(r, {});
        }))
        return;
    if (!d.handover) {
        if (auto failed = startOrKeep(r, d)) std::rethrow_exception(failed);
        return;
    }

    // The output's recorder is left from an earlier publisher: it would
    // carry that session's timestamps into this one. It is asked to close
    // its segment now, and a recorder of this session takes its place. In a
    // channel start that runs beside the start's later children, so that
    // every output of the start is handed over at the same time; the start
    // waits for them all before it answers.
    logger.debug("DVR: " + r.target + " was recorded by PID " + std::to_string(d.handover->pid()) +
                 " from an earlier publisher: it closes its segment, a new recorder follows");
    Closing earlier{d.handover, askToClose(d.handover, r.address, logger)};
    auto rest = [r, earlier, hold = std::move(hold)]() mutable {
        auto failed = handOver(r, earlier);
        hold.reset();
        return failed;
    };
    if (!currentStart) {
        if (auto failed = rest()) std::rethrow_exception(failed);
        return;
    }
    currentStart->add(std::thread([rest = std::move(rest)]() mutable {
        try {
            rest();  // a record without a packetizer fails the start's own call below
        } catch (...) {
            std::cerr << platform::escapeControls("vum-dak: DVR hand-over: " + platform::currentError()) << std::endl;
        }
    }));
    // The packetizer is read now, as a call that starts the recorder itself
    // would read it, and fails the call in the same way.
    platform::textOf(platform::at(config, "packetizer"));
}

}  // namespace pelk::vum::dak::dvr
