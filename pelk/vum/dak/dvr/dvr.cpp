#include "pelk/vum/dak/dvr/dvr.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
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

using Clock = std::chrono::steady_clock;

// A bound on how long a caller waits for a stop, which kills what it stops
// at the end of one grace: well beyond that, so that only a stop that never
// ends (there is none) could make a caller go on early.
constexpr auto stopWait = recorderGrace + std::chrono::seconds(25);

// How long a hand-over waits for an earlier recorder whose connection the
// service cannot end (a multicast group; a system that refuses to let it
// take a child's sockets), while the new publisher runs: such a recorder
// closes its segment at its next packet, the new publisher's first, which
// comes once that publisher has opened its own input.
constexpr std::chrono::seconds handoverWait{20};

// What one recorded output (its segment path) is doing. Every change of
// it, and of the asks and endings below, happens under Book's one lock.
struct Output {
    bool held = false;           // an owner (a start, the watchdog) decides for it
    sharedState::Pipe recorder;  // the recorder last started or kept for it; it may have ended
    // An earlier recorder that was asked to close and is left to close at
    // its next packet, whenever that comes, beside the recorder of the new
    // session: it opens no segment after that packet.
    sharedState::Pipe closing;
    int stops = 0;           // stops in progress that end a recorder of it
    unsigned stopMarks = 0;  // every stop that marked it, counted
    // The hand-over of a start still under way: the earlier recorder and
    // the publisher of the new session. A stop that names either ends what
    // the hand-over started.
    bool startUnderWay = false;
    sharedState::Pipe earlier;
    sharedState::Pipe publisher;
};

// A recorder asked to close its segment: one SIGINT, whoever asks again.
// A stop gives it its grace; a hand-over asks without one.
struct Ask {
    sharedState::Pipe recorder;
    std::optional<Clock::time_point> graceEnd;
};

// A child that a stop is ending: other stops that name it join that end.
struct Ending {
    sharedState::Pipe child;
    unsigned long by;  // the stop's id
};

// The records of every recorded output, the recorders asked to close and
// the children being stopped: the one answer to whether a child is being
// stopped. Never destroyed: a stop may still run at the exit.
struct Book {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Output> outputs;
    std::map<const platform::ChildProcess*, Ask> asks;
    std::map<const platform::ChildProcess*, Ending> endings;

    static Book& of() {
        static auto* book = new Book;
        return *book;
    }

    // The end of the recorder's grace once a stop asks it (set by the
    // first stop); a recorder not asked before gets its one SIGINT now.
    Clock::time_point askLocked(const sharedState::Pipe& recorder, bool byStop) {
        std::erase_if(
            asks, [&](const auto& item) { return item.second.recorder->collected() && !endings.contains(item.first); });
        auto it = asks.find(recorder.get());
        if (it == asks.end()) {
            recorder->signal(SIGINT);
            it = asks.emplace(recorder.get(), Ask{recorder, std::nullopt}).first;
        }
        if (byStop && !it->second.graceEnd) it->second.graceEnd = Clock::now() + recorderGrace;
        return it->second.graceEnd.value_or(Clock::now());
    }
    // The id of the stop ending the child, or 0.
    unsigned long endingBy(const sharedState::Pipe& child) const {
        auto it = endings.find(child.get());
        return it == endings.end() ? 0 : it->second.by;
    }
};

bool runs(const sharedState::Pipe& recorder) { return recorder && !recorder->poll(); }

// A segment file that a recorder opened and ended before it wrote anything
// (stopped in its first seconds) plays nothing, yet would be uploaded and
// counted as a recording. Removed only while no recorder of the output
// runs (the lock held, none can start), so no file being written is
// touched; a file with anything in it stays.
void removeEmptySegmentsLocked(const Output& output, const std::string& target) {
    if (runs(output.recorder) || runs(output.closing)) return;
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    std::error_code failed;
    std::filesystem::directory_iterator it(folder, failed);
    if (failed) return;
    for (const auto& file : it) {
        const std::string name = file.path().filename().string();
        // Named by the pattern: 8 digits, "-", 6 digits, ".mp4".
        if (name.size() != 19 || !name.ends_with(".mp4") || name[8] != '-') continue;
        if (!std::all_of(name.begin(), name.begin() + 8, ::isdigit) ||
            !std::all_of(name.begin() + 9, name.begin() + 15, ::isdigit))
            continue;
        std::error_code unreadable;
        if (file.is_regular_file(unreadable) && file.file_size(unreadable) == 0 && !unreadable)
            std::filesystem::remove(file.path(), unreadable);
    }
}

// The recorder of the segment path target that still runs, or null.
sharedState::Pipe liveRecorderAt(const std::string& target) {
    Book& book = Book::of();
    std::lock_guard lock(book.mutex);
    auto it = book.outputs.find(target);
    return it != book.outputs.end() && runs(it->second.recorder) ? it->second.recorder : nullptr;
}

// The output held by one caller at a time: a second caller that asks for
// the same output waits until the first is done.
class Owner {
public:
    explicit Owner(std::string target) : target_(std::move(target)) {
        Book& book = Book::of();
        std::unique_lock lock(book.mutex);
        book.changed.wait(lock, [&] { return !book.outputs[target_].held; });
        book.outputs[target_].held = true;
    }
    ~Owner() {
        Book& book = Book::of();
        {
            std::lock_guard lock(book.mutex);
            book.outputs[target_].held = false;
        }
        book.changed.notify_all();
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

private:
    std::string target_;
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
bool fromEarlierPublisher(const sharedState::Pipe& publisher, const std::string& address) {
    return publisher && !publishedBy(address, publisher, true);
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

// Said once for the life of the service, on its standard error and in its
// log: without a way to end a recorder's connection, every hand-over waits
// for the new publisher's first packet.
void warnOutOfReach(const std::string& why, Logger& logger) {
    static std::once_flag said;
    std::call_once(said, [&] {
        const std::string warning =
            "DVR: warning: pidfd_getfd was refused (" + why +
            "): the service cannot end a recorder's connection to the media server, so a restart hands a "
            "recording over at the new publisher's first packet (Linux 5.6 or later and ptrace access to the "
            "service's own children are needed; in a container, CAP_SYS_PTRACE or a seccomp profile that allows "
            "pidfd_getfd)";
        std::cerr << "vum-dak: " << warning << std::endl;
        logger.debug(warning);
    });
}

// One call's recording of one output: what ffmpegRunDVR was given, and the
// segment path and the address read from it.
struct Recording {
    Record config;
    Channels* channels;
    Logger* logger;
    sharedState::Pipe publisher;
    std::function<bool()> wanted;
    Handovers* start = nullptr;  // the channel start that calls, or null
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

// Keeps the output's live recorder, the lock held.
std::exception_ptr keepLocked(const Recording& r, const sharedState::Pipe& recorder) {
    r.logger->debug("DVR: " + r.target + " is recorded already by PID " + std::to_string(recorder->pid()) +
                    ": no second recorder");
    return registerRecorder(r, recorder, true);
}

// Starts the output's recorder and registers it, the lock held: no stop
// can mark the output between the last look at it and the start.
std::exception_ptr startLocked(const Recording& r, Output& output) {
    if (r.wanted && !r.wanted()) return nullptr;
    removeEmptySegmentsLocked(output, r.target);
    sharedState::Pipe recorder;
    bool started = platform::guard(*r.logger, "ERRO: FFmpeg Run DVR", [&] {
        Json segment = platform::locked([] { return sharedState::state().DVRsegment; });
        recorder = platform::ChildProcess::start({"ffmpeg", "-i", r.address, "-c", "copy", "-flags", "+global_header",
                                                  "-f", "segment", "-segment_time", platform::textForm(segment),
                                                  "-segment_format_options", "movflags=+faststart", "-reset_timestamps",
                                                  "1", "-strftime", "1", r.target});
    });
    if (!started || !recorder) return nullptr;
    output.recorder = recorder;
    sharedState::state().pipes.append(recorder);
    return registerRecorder(r, recorder, false);
}

// What the owner of an output found it must do.
struct Decision {
    enum Kind { Done, HandOver } kind = Done;
    sharedState::Pipe earlier;  // HandOver: the recorder left from an earlier publisher
    std::exception_ptr failed;  // Done: the call's error, once the recorder is registered
};

// The owner's look at the output: waits out the stops that are ending its
// recorder (the output's recorder starts once such a stop is over), then
// keeps the live recorder, starts one, or finds one to hand over. waited:
// what the caller waited for may have ended what it would record.
// mark: a hand-over's count of the stops that had marked the output when it
// began; a stop that has marked it since has overtaken the hand-over.
Decision decide(const Recording& r, bool waited, std::optional<unsigned> mark = std::nullopt) {
    Book& book = Book::of();
    std::unique_lock lock(book.mutex);
    Output& output = book.outputs[r.target];
    if (mark && output.stopMarks != *mark) return {};
    if (output.stops > 0) {
        book.changed.wait_until(lock, Clock::now() + stopWait, [&] { return output.stops == 0; });
        waited = true;
    }
    if (runs(output.recorder)) {
        if (fromEarlierPublisher(r.publisher, r.address)) return {Decision::HandOver, output.recorder, nullptr};
        return {Decision::Done, nullptr, keepLocked(r, output.recorder)};
    }
    if (waited && !stillPublished(r.publisher, r.address)) return {};
    return {Decision::Done, nullptr, startLocked(r, output)};
}

// The hand-over from the output's earlier recorder to one of the new
// session, the output held. The earlier recorder is asked to close its
// segment now. It acts on its SIGINT only at its next packet, and the
// media server sends it none until a publisher comes, while the new
// publisher's first packets must not reach it (they would carry another
// session's timestamps into its segment, or open a segment beside the new
// recorder's): its connection to the media server is ended as well, and it
// closes its segment at that end of stream, at once. Where the connection
// cannot be ended (a multicast group; a system that refuses), it closes at
// its next packet, the new publisher's first: the new recorder starts
// after that; with a publisher that is late, beside it once the wait is
// over; with one that fails, not at all, and the earlier recorder goes on
// waiting for a packet, a start again or a stop, its segment kept.
std::exception_ptr handOver(const Recording& r, const sharedState::Pipe& first) {
    Book& book = Book::of();
    sharedState::Pipe earlier = first;
    unsigned mark;
    {
        std::lock_guard lock(book.mutex);
        Output& output = book.outputs[r.target];
        mark = output.stopMarks;
        output.startUnderWay = true;
        output.earlier = earlier;
        output.publisher = r.publisher;
    }
    if (r.start) r.start->note(r.target, r.publisher);
    // Whether a stop has marked the output since: it ends what the
    // hand-over has started, and the hand-over starts nothing after it.
    auto overtaken = [&] {
        std::lock_guard lock(book.mutex);
        return book.outputs[r.target].stopMarks != mark;
    };
    for (;;) {
        r.logger->debug("DVR: " + r.target + " was recorded by PID " + std::to_string(earlier->pid()) +
                        " from an earlier publisher: it closes its segment, a new recorder follows");
        {
            std::lock_guard lock(book.mutex);
            if (book.outputs[r.target].stopMarks != mark) return nullptr;
            book.askLocked(earlier, false);
        }
        int ended = 0;
        try {
            ended = earlier->endConnections();
        } catch (const platform::SocketsOutOfReach& e) {
            warnOutOfReach(e.what(), *r.logger);
            r.logger->debug("DVR: PID " + std::to_string(earlier->pid()) +
                            " closes its segment at its next packet: " + e.what());
        } catch (...) {
            r.logger->debug("DVR: PID " + std::to_string(earlier->pid()) +
                            " closes its segment at its next packet: " + platform::currentError());
        }
        // Nothing ended: it closes at its next packet, which only a
        // publisher of what it reads sends.
        const bool byPacket = ended == 0;
        const auto recorded = recordedOutput(*earlier);
        const bool readsThePublisher = recorded && recorded->source == r.address;
        const auto asked = Clock::now();
        auto deadline =
            asked + (byPacket && readsThePublisher ? std::chrono::duration_cast<Clock::duration>(handoverWait)
                                                   : std::chrono::duration_cast<Clock::duration>(recorderGrace));
        bool beside = byPacket && !readsThePublisher;  // no packet of this session will come to it
        while (!beside && !earlier->waitFor(std::chrono::milliseconds(100))) {
            if (overtaken()) return nullptr;
            const bool publisherEnded = r.publisher->poll().has_value();
            if (byPacket) {
                // Killed, it would lose its open segment: it is left to
                // close at its next packet.
                if (publisherEnded) return nullptr;
                if (Clock::now() >= deadline) beside = true;
                continue;
            }
            if (publisherEnded) deadline = std::min(deadline, asked + recorderGrace);
            if (Clock::now() < deadline) continue;
            r.logger->debug("DVR: " + r.target + ": PID " + std::to_string(earlier->pid()) +
                            " did not close its segment in time: killed");
            earlier->kill();
            break;
        }
        if (beside) {
            std::lock_guard lock(book.mutex);
            Output& output = book.outputs[r.target];
            if (output.stopMarks != mark || !stillPublished(r.publisher, r.address)) return nullptr;
            r.logger->debug("DVR: " + r.target + ": PID " + std::to_string(earlier->pid()) +
                            " closes its segment at its next packet; the new recorder starts beside it");
            output.closing = earlier;
            output.recorder = nullptr;
            return startLocked(r, output);
        }
        earlier->wait();
        afterItsLastSecond(r.target, std::chrono::system_clock::now());
        Decision d = decide(r, true, mark);
        if (d.kind == Decision::Done) return d.failed;
        earlier = d.earlier;  // another publisher's recorder came meanwhile
    }
}

// The hand-overs of the channel start running in this thread, or null.
thread_local Handovers* currentStart = nullptr;

}  // namespace

Stop::Stop() {
    static std::atomic<unsigned long> stops{0};
    id_ = ++stops;
}

Stop::~Stop() {
    try {
        finish();
    } catch (...) {
        std::cerr << "vum-dak: stop of children: " << platform::currentError() << std::endl;
    }
}

void Stop::addRecorderLocked(const sharedState::Pipe& recorder) {
    Book& book = Book::of();
    if (std::find(recorders_.begin(), recorders_.end(), recorder) != recorders_.end()) return;
    if (const auto by = book.endingBy(recorder); by && by != id_) {
        joined_.push_back(recorder);
        return;
    }
    book.endings[recorder.get()] = {recorder, id_};
    graceEnds_.push_back(book.askLocked(recorder, true));
    recorders_.push_back(recorder);
}

// Marks the output as stopping; while the start that hands it over is under
// way, the recorder of the new session that it has started is ended too.
void Stop::overtakeLocked(const std::string& target) {
    Output& output = Book::of().outputs[target];
    ++output.stops;
    ++output.stopMarks;
    marked_.push_back(target);
    if (output.startUnderWay && output.recorder != output.earlier && runs(output.recorder))
        addRecorderLocked(output.recorder);
}

void Stop::take(const sharedState::Pipe& child) {
    Book& book = Book::of();
    std::lock_guard lock(book.mutex);
    if (const auto by = book.endingBy(child); by && by != id_) {
        joined_.push_back(child);
        return;
    }
    if (isRecorder(*child)) {
        const std::string& target = child->args().back();
        Output& output = book.outputs[target];
        const bool handedOver = output.startUnderWay && (child == output.earlier || child == output.recorder);
        // Marked before it is signalled.
        ++output.stops;
        ++output.stopMarks;
        marked_.push_back(target);
        addRecorderLocked(child);
        if (handedOver && runs(output.recorder)) addRecorderLocked(output.recorder);
        return;
    }
    if (book.endingBy(child) == id_) return;
    book.endings[child.get()] = {child, id_};
    others_.push_back(child);
    for (auto& [target, output] : book.outputs)
        if (output.startUnderWay && output.publisher == child) overtakeLocked(target);
}

bool Stop::takeHandedOver(const sharedState::Pipe& recorder) {
    if (!isRecorder(*recorder)) return false;
    {
        Book& book = Book::of();
        std::lock_guard lock(book.mutex);
        const Output& output = book.outputs[recorder->args().back()];
        if (!output.startUnderWay || (recorder != output.earlier && recorder != output.recorder)) return false;
    }
    take(recorder);
    return true;
}

bool Stop::ends(const sharedState::Pipe& child) const {
    return std::find(recorders_.begin(), recorders_.end(), child) != recorders_.end() ||
           std::find(others_.begin(), others_.end(), child) != others_.end();
}

bool Stop::join(const std::string& idText) {
    Book& book = Book::of();
    std::lock_guard lock(book.mutex);
    for (const auto& [key, ending] : book.endings)
        if (ending.by != id_ && std::to_string(ending.child->pid()) == idText) {
            joined_.push_back(ending.child);
            return true;
        }
    return false;
}

void Stop::joinAll() {
    Book& book = Book::of();
    std::lock_guard lock(book.mutex);
    for (const auto& [key, ending] : book.endings)
        if (ending.by != id_) joined_.push_back(ending.child);
}

void Stop::endRecorders() {
    if (recordersEnded_) return;
    recordersEnded_ = true;
    for (std::size_t i = 0; i < recorders_.size(); ++i) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnds_[i] - Clock::now());
        recorders_[i]->waitFor(std::max(left, std::chrono::milliseconds(0)));
    }
    for (const auto& recorder : recorders_) recorder->kill();
    for (const auto& recorder : recorders_) recorder->wait();
    Book& book = Book::of();
    {
        std::lock_guard lock(book.mutex);
        for (const auto& recorder : recorders_) {
            book.endings.erase(recorder.get());
            book.asks.erase(recorder.get());
            auto it = book.outputs.find(recorder->args().back());
            if (it != book.outputs.end()) removeEmptySegmentsLocked(it->second, it->first);
        }
    }
    book.changed.notify_all();
}

void Stop::finish() {
    if (finished_) return;
    finished_ = true;
    endRecorders();
    Book& book = Book::of();
    std::unique_lock lock(book.mutex);
    for (const auto& child : others_) book.endings.erase(child.get());
    for (const auto& target : marked_) --book.outputs[target].stops;
    book.changed.notify_all();
    // The children it joined are ended by the stops that took them, within
    // their grace and the kills after it.
    book.changed.wait_until(lock, Clock::now() + stopWait, [&] {
        return std::none_of(joined_.begin(), joined_.end(),
                            [&](const sharedState::Pipe& child) { return book.endings.contains(child.get()); });
    });
}

void awaitStops(const std::string& uid) {
    const std::string folder = "DVR/" + uid + "/";
    Book& book = Book::of();
    std::unique_lock lock(book.mutex);
    book.changed.wait_until(lock, Clock::now() + stopWait, [&] {
        return std::none_of(book.outputs.begin(), book.outputs.end(),
                            [&](const auto& item) { return item.second.stops > 0 && item.first.starts_with(folder); });
    });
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

// The start that handed the output over to publisher's session is over:
// a stop of that publisher no longer ends the output's recorder.
void handOverDone(const std::string& target, const sharedState::Pipe& publisher) {
    Book& book = Book::of();
    std::lock_guard lock(book.mutex);
    Output& output = book.outputs[target];
    if (output.publisher != publisher) return;
    output.startUnderWay = false;
    output.earlier = nullptr;
    output.publisher = nullptr;
}

}  // namespace

Handovers::Handovers() : outer_(currentStart) {
    if (!outer_) currentStart = this;
}

Handovers::~Handovers() {
    if (outer_) return;
    currentStart = nullptr;
    for (auto& handover : running_) handover.join();
    for (const auto& [target, publisher] : handedOver_) handOverDone(target, publisher);
}

void Handovers::add(std::thread handover) { running_.push_back(std::move(handover)); }

void Handovers::note(const std::string& target, const sharedState::Pipe& publisher) {
    Handovers* outermost = this;
    while (outermost->outer_) outermost = outermost->outer_;
    // Noted from the hand-over's own thread while the start's thread goes
    // on: under the book's lock.
    std::lock_guard lock(Book::of().mutex);
    outermost->handedOver_.emplace_back(target, publisher);
}

void ffmpegRunDVR(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                  Logger& logger, const sharedState::Pipe& publisher, const std::function<bool()>& wanted) {
    Json uid = platform::at(config, "uid");
    createDir(logger, uid, nameResolution);

    // Two recorders of one output would write the same segment files at
    // once: whoever asks (a start, a second start, the watchdog), the
    // output has one owner at a time, which looks it up, waits out what
    // must end first, and starts and registers its recorder; the others
    // wait meanwhile, and then find its recorder.
    Recording r{config, &channels, &logger, publisher, wanted, currentStart, {}, {}};
    std::unique_ptr<Owner> owner;
    Decision d;
    if (!platform::guard(logger, "ERRO: FFmpeg Run DVR", [&] {
            r.target = segmentPath(uid, nameResolution);
            r.address = platform::textOf(outFilename);
            owner = std::make_unique<Owner>(r.target);
            d = decide(r, false);
        }))
        return;
    if (d.kind == Decision::Done) {
        if (d.failed) std::rethrow_exception(d.failed);
        return;
    }

    // The output's recorder is left from an earlier publisher: it would
    // carry that session's timestamps into this one, and a recorder of this
    // session takes its place. In a channel start that runs beside the
    // start's later children, so that every output of the start is handed
    // over at the same time; the start waits for them all before it answers.
    auto rest = [r, earlier = d.earlier, owner = std::move(owner)]() mutable {
        auto failed = handOver(r, earlier);
        owner.reset();
        if (!r.start) handOverDone(r.target, r.publisher);
        return failed;
    };
    if (!r.start) {
        if (auto failed = rest()) std::rethrow_exception(failed);
        return;
    }
    r.start->add(std::thread([rest = std::move(rest)]() mutable {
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
