#include "pelk/vum/dak/dvr/dvr.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "pelk/vum/dak/dvr/book.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"
#include "platform/syncPoints.hpp"

namespace pelk::vum::dak::dvr {

using namespace detail;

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

// How long a hand-over waits for an earlier recorder whose connection the
// service cannot end (a multicast group; a system that refuses to let it
// take a child's sockets), while the new publisher runs: such a recorder
// closes its segment at its next packet, the new publisher's first, which
// comes once that publisher has opened its own input.
constexpr std::chrono::seconds handoverWait{20};

// The output held by one caller at a time: a second caller that asks for
// the same output waits until the first is done.
class Owner {
public:
    explicit Owner(std::string target) : target_(std::move(target)) {
        Book& book = Book::of();
        Book::Lock lock(book.mutex);
        book.changed.wait(lock.native(), [&] { return !book.outputs[target_].owned(); });
        book.outputs[target_].own();
    }
    ~Owner() {
        Book& book = Book::of();
        {
            Book::Lock lock(book.mutex);
            book.outputs[target_].disown();
        }
        book.changed.notify_all();
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

private:
    std::string target_;
};

// The record learns the children of the registry that publish address and
// that it does not know yet: their starts have not told it (they are moments
// from doing so), yet the media server may have taken them already.
void learnPublishersLocked(Output& output, const std::string& address) {
    output.forgetEndedPublishers();
    for (const auto& child : sharedState::state().pipes.snapshot())
        if (!isRecorder(*child) && writesTo(*child, address) && !child->poll())
            output.knowPublisher(child, std::nullopt);
}

// Whether a publisher of the output started before `order` still
// publishes: the media server takes the first, so a later one is refused.
bool olderPublishesLocked(const Book& book, const Output& output, std::uint64_t order) {
    for (const auto& known : output.publishers())
        if (known.order < order)
            if (auto child = known.child.lock(); child && book.publishesLocked(child)) return true;
    return false;
}

// The media server of an RTMP address (rtmp://host[:port]/...): its numeric
// host ("localhost" is 127.0.0.1) and port; none for an address of another
// kind or a host given by another name.
std::optional<std::pair<std::string, int>> mediaServerOf(const std::string& address) {
    constexpr std::string_view scheme = "rtmp://";
    if (!address.starts_with(scheme)) return std::nullopt;
    const std::string authority = address.substr(scheme.size(), address.find('/', scheme.size()) - scheme.size());
    // [v6]:port, v4:port, or either without its port
    const bool bracketed = authority.starts_with("[");
    const auto close = bracketed ? authority.find(']') : 0;
    if (close == std::string::npos) return std::nullopt;
    const auto colon = authority.find(':', close);
    std::string host = bracketed ? authority.substr(1, close - 1) : authority.substr(0, colon);
    int port = 1935;
    if (bracketed && close + 1 < authority.size() && colon != close + 1) return std::nullopt;
    if (colon != std::string::npos) {
        const std::string digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
            return std::nullopt;
        port = std::stoi(digits);
    }
    if (host == "localhost") host = "127.0.0.1";
    if (host.empty()) return std::nullopt;
    return std::pair{host, port};
}

// Whether one of the output's publishers that still publish holds a
// connection to the media server of its RTMP address; none where that
// cannot be told (another kind of address, a connection that cannot be read).
std::optional<bool> anyConnectedLocked(const Book& book, const Output& output, const std::string& address) {
    const auto server = mediaServerOf(address);
    if (!server) return std::nullopt;
    bool told = true;
    for (const auto& known : output.publishers()) {
        auto child = known.child.lock();
        if (!child || !book.publishesLocked(child)) continue;
        const auto connected = child->connectedTo(server->first, server->second);
        if (connected && *connected) return true;
        if (!connected) told = false;
    }
    if (!told) return std::nullopt;
    return false;
}

// The first started of the output's publishers other than `except` that
// still publishes, or null.
const Publisher* firstPublisherLocked(const Book& book, const Output& output, const Pipe& except) {
    for (const auto& known : output.publishers())
        if (auto child = known.child.lock(); child && child != except && book.publishesLocked(child)) return &known;
    return nullptr;
}

// Segments are named by the second they open in. An earlier recorder that
// opened one in this very second would share that name with the first
// segment of a recorder started in it: the new one then starts in the next
// second.
void afterItsLastSecond(const std::string& target) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t at = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    char name[64];
    if (!::localtime_r(&at, &local) || !std::strftime(name, sizeof name, segmentName.data(), &local)) return;
    std::error_code unreadable;
    if (!std::filesystem::exists(std::filesystem::path(target).parent_path() / name, unreadable)) return;
    std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1));
}

const std::string refusalWarning =
    "): the service cannot end a recorder's connection to the media server, so a restart hands a recording over "
    "at the new publisher's first packet (Linux 5.6 or later and ptrace access to the service's own children are "
    "needed; in a container, CAP_SYS_PTRACE or a seccomp profile that allows pidfd_getfd)";

// Said once for the life of the service, on its standard error and in its
// log: without a way to end a recorder's connection, every hand-over waits
// for the new publisher's first packet.
void warnOutOfReach(const std::string& why, Logger& logger) {
    static std::once_flag said;
    std::call_once(said, [&] {
        const std::string warning = "DVR: warning: pidfd_getfd was refused (" + why + refusalWarning;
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
    Pipe publisher;
    bool whileWanted = false;    // only while the channel's entry wants the output recorded
    Handovers* start = nullptr;  // the channel start that calls, or null
    bool record = true;          // false: the output is published anew, not recorded
    // What the publisher publishes from now on is a new session, even for a
    // recorder that was started for its session: no publisher holds the
    // media server, so what that recorder has recorded, if anything, came
    // from another.
    bool anew = false;
    std::string target;
    std::string address;
    std::string name;
};

// Whether the channel's entry, as it is now, wants the output recorded: the
// channel live and the output's `dvr` true.
bool entryWants(const Recording& r) {
    const std::string uid = platform::at(r.config, "uid").get<std::string>();
    const sharedState::Entry entry = r.channels->at(uid);
    return platform::locked([&] {
        const Record current = entry->settings;
        if (!current || !current->is_object() || !platform::equalsTrue(current->value("live", Json()))) return false;
        const Json pipes = current->value("pipes", Json());
        if (!pipes.is_array()) return false;
        for (const auto& output : pipes)
            if (output.is_object() && output.value("name", Json()) == Json(r.name))
                return platform::equalsTrue(output.value("dvr", Json()));
        return false;
    });
}

// Puts the recorder that records the output into the channel's lists (a
// recorder kept from before only where it is missing). A record without a
// usable packetizer fails the call once the recorder is in the channel's
// entry, where the stops and the watchdog find it.
void registerRecorder(const Recording& r, const Pipe& recorder, bool kept) {
    std::optional<std::string> packetizer;
    try {
        packetizer = platform::textOf(platform::at(r.config, "packetizer"));
    } catch (...) {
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
        if (!kept || lacks(entry->dvrPids)) entry->dvrPids.push_back(pid);
    });
    if (!packetizer) platform::textOf(platform::at(r.config, "packetizer"));  // throws what the read threw
}

void recorderEnded(const std::string& target, const Pipe& recorder);

// Starts the output's recorder and registers it, the lock held: no stop
// can mark the output between the last look at it and the start. handOverId
// names the hand-over that starts it (0: an owner's decision).
void startLocked(Book::Lock& lock, const Recording& r, Output& output, unsigned long handOverId) {
    if (r.whileWanted && !entryWants(r)) return;
    removeEmptySegmentsLocked(output, r.target);
    Pipe recorder;
    try {
        Json segment = platform::locked([] { return sharedState::state().DVRsegment; });
        recorder = platform::ChildProcess::start({"ffmpeg", "-i", r.address, "-c", "copy", "-flags", "+global_header",
                                                  "-f", "segment", "-segment_time", platform::textForm(segment),
                                                  "-segment_format_options", "movflags=+faststart", "-reset_timestamps",
                                                  "1", "-strftime", "1", r.target});
    } catch (...) {
        sayLocked(lock, *r.logger, "ERRO: FFmpeg Run DVR");
        return;
    }
    if (!recorder) return;
    output.recordWith(recorder, handOverId, r.publisher);
    sharedState::state().pipes.append(recorder);
    // Told in the reaper's thread, once this lock is let go.
    recorder->onExit([target = r.target, recorder] { recorderEnded(target, recorder); });
    registerRecorder(r, recorder, false);
}

void publisherEnded(const Recording& r, const platform::ChildProcess* ended);

// The record knows the call's publisher, whether its start records the
// output, and is told of its end (in the reaper's thread, never in this
// one, which holds the lock).
void knowPublisherLocked(Output& output, const Recording& r) {
    learnPublishersLocked(output, r.address);
    Publisher& known = output.knowPublisher(r.publisher, r.record);
    if (known.watched) return;
    known.watched = true;
    Recording kept = r;
    kept.start = nullptr;
    kept.whileWanted = false;
    kept.publisher = nullptr;  // the handle is not kept alive by its own watch
    r.publisher->onExit([kept, ended = r.publisher.get()] { publisherEnded(kept, ended); });
}

// What the owner of an output found it must do.
struct Decision {
    enum Kind { Done, HandOver } kind = Done;
    Pipe earlier;                // HandOver: the recorder left from an earlier publisher
    unsigned long handOver = 0;  // HandOver: its id
};

// The owner's look at the output, in one locked step: waits out the stops
// that are ending a recorder of it (the output's recorder starts once such
// a stop is over), then keeps the live recorder, starts one, or hands the
// output over, recorded as such before the lock is let go. A publisher that
// has ended, or that a stop has taken, counts as ended: nothing starts for
// it, and nothing is handed over to it.
Decision decide(const Recording& r) {
    static std::atomic<unsigned long> handOvers{0};
    Book& book = Book::of();
    Book::Lock lock(book.mutex);
    Output& output = book.outputs[r.target];
    if (output.phase() == Output::Phase::Stopping)
        book.changed.wait_until(lock.native(), Clock::now() + stopWait,
                                [&] { return output.phase() != Output::Phase::Stopping; });
    const bool publisherEnded = r.publisher && !book.publishesLocked(r.publisher);
    if (r.publisher) knowPublisherLocked(output, r);
    if (const Pipe recorder = output.recorder()) {
        // The recorder records another session than this publisher's, and
        // no child of the service started before the publisher still
        // publishes the address: what the recorder read came from a
        // publisher that has gone.
        if (r.publisher && (r.anew || output.sessionOf() != r.publisher) &&
            !olderPublishesLocked(book, output, r.publisher->startOrder())) {
            if (publisherEnded) return {};
            const unsigned long id = ++handOvers;
            output.handOverFrom({id, r.start, r.logger, recorder, r.publisher, nullptr});
            return {Decision::HandOver, recorder, id};
        }
        if (!r.record) return {};
        sayLocked(lock, *r.logger,
                  "DVR: " + r.target + " is recorded already by PID " + std::to_string(recorder->pid()) +
                      ": no second recorder");
        registerRecorder(r, recorder, true);
        return {};
    }
    if (!r.record || (publisherEnded && !firstPublisherLocked(book, output, r.publisher))) return {};
    startLocked(lock, r, output, 0);
    return {};
}

// How the wait of a hand-over for its earlier recorder ended.
enum class Outcome { Closed, Overtaken, PublisherEnded, TimedOut };

// The hand-over from the output's earlier recorder to one of the new
// session, the output held, as the decision recorded it. The earlier
// recorder is asked to close its segment now. It acts on its SIGINT only at
// its next packet, and the media server sends it none until a publisher
// comes, while the new publisher's first packets must not reach it (they
// would carry another session's timestamps into its segment, or open a
// segment beside the new recorder's): its connection to the media server is
// ended as well, and it closes its segment at that end of stream, at once.
// Where the connection cannot be ended (a multicast group; a system that
// refuses), it closes at its next packet, the new publisher's first: the new
// recorder starts after that; with a publisher that is late, beside it once
// the wait is over; with one that fails, not at all, and the earlier recorder
// goes on waiting for a packet, a start again or a stop, its segment kept.
// A stop that meets the hand-over ends it: nothing starts after that.
void handOver(const Recording& r, const Pipe& earlier, unsigned long id) {
    Book& book = Book::of();
    VUMDAK_SYNC_POINT("dvr.handover.recorded");
    r.logger->debug("DVR: " + r.target + " was recorded by PID " + std::to_string(earlier->pid()) +
                    (r.record ? " from an earlier publisher: it closes its segment, a new recorder follows"
                              : " from an earlier publisher: it closes its segment; the output is not recorded"));
    {
        Book::Lock lock(book.mutex);
        // A stop that met the hand-over first and took the earlier recorder
        // ends its connection itself.
        if (!book.outputs[r.target].handedOverBy(id)) return;
        book.askLocked(earlier);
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
    // Nothing ended: it closes at its next packet, which only a publisher of
    // what it reads sends; of another address, none of this session comes.
    const bool byPacket = ended == 0;
    const auto recorded = recordedOutput(*earlier);
    const bool readsThePublisher = recorded && recorded->source == r.address;
    const auto deadline = Clock::now() + (byPacket ? Clock::duration(handoverWait) : Clock::duration(recorderGrace));
    Outcome outcome = Outcome::TimedOut;  // no packet of this session comes to it
    if (!byPacket || readsThePublisher) {
        Book::Lock lock(book.mutex);
        const Output& output = book.outputs[r.target];
        // Its connection ended, it closes within its grace or is killed;
        // one that closes only at a packet is left to close at the next one
        // that comes, should its publisher end: killed, it would lose its
        // open segment.
        auto outcomeNow = [&] {
            if (!output.handedOverBy(id)) return Outcome::Overtaken;
            if (earlier->collected()) return Outcome::Closed;
            if (byPacket && r.publisher->collected()) return Outcome::PublisherEnded;
            return Outcome::TimedOut;
        };
        book.changed.wait_until(lock.native(), deadline, [&] { return outcomeNow() != Outcome::TimedOut; });
        outcome = outcomeNow();
    }
    switch (outcome) {
        case Outcome::Overtaken:
        case Outcome::PublisherEnded:
            return;
        case Outcome::TimedOut:
            if (byPacket) {
                VUMDAK_SYNC_POINT("dvr.handover.beside");
                afterItsLastSecond(r.target);
                Book::Lock lock(book.mutex);
                Output& output = book.outputs[r.target];
                if (!output.handedOverBy(id) || !r.record) return;
                if (!book.publishesLocked(r.publisher) && !firstPublisherLocked(book, output, r.publisher)) return;
                sayLocked(lock, *r.logger,
                          "DVR: " + r.target + ": PID " + std::to_string(earlier->pid()) +
                              " closes its segment at its next packet; the new recorder starts beside it");
                output.closeBeside(earlier);
                startLocked(lock, r, output, id);
                return;
            }
            r.logger->debug("DVR: warning: " + r.target + ": PID " + std::to_string(earlier->pid()) +
                            " did not close its segment in time: killed, its segment " + openSegmentOf(*earlier) +
                            " has no index");
            earlier->kill();
            earlier->wait();
            break;
        case Outcome::Closed:
            break;
    }
    VUMDAK_SYNC_POINT("dvr.handover.closed");
    afterItsLastSecond(r.target);
    Book::Lock lock(book.mutex);
    Output& output = book.outputs[r.target];
    if (!output.handedOverBy(id) || !r.record) return;
    if (!book.publishesLocked(r.publisher) && !firstPublisherLocked(book, output, r.publisher)) return;
    startLocked(lock, r, output, id);
}

// The hand-overs of the channel start running in this thread, or null.
thread_local Handovers* currentStart = nullptr;

// What ffmpegRunDVR and publishedAnew share: the owner's decision, and the
// hand-over it may make (beside the start's later children, inside a
// channel start).
void runRecording(Recording r) {
    // Two recorders of one output would write the same segment files at
    // once: whoever asks (a start, a second start, the watchdog), the output
    // has one owner at a time, which looks it up, waits out what must end
    // first, and starts and registers its recorder; the others wait
    // meanwhile, and then find its recorder.
    auto owner = std::make_unique<Owner>(r.target);
    VUMDAK_SYNC_POINT("dvr.decide");
    const Decision d = decide(r);
    if (d.kind == Decision::Done) return;

    // The output's recorder is left from an earlier publisher: it would
    // carry that session's timestamps into this one, and a recorder of this
    // session takes its place. In a channel start that runs beside the
    // start's later children, so that every output of the start is handed
    // over at the same time; the start waits for them all before it answers.
    auto rest = [r, d, owner = std::move(owner)]() mutable {
        handOver(r, d.earlier, d.handOver);
        owner.reset();
        if (r.start) return;
        Book& book = Book::of();
        Book::Lock lock(book.mutex);
        book.outputs[r.target].windowClosed(d.handOver);
    };
    if (!r.start) return rest();
    r.start->add(std::thread([rest = std::move(rest)]() mutable {
        try {
            rest();  // a record without a packetizer fails the start's own call below
        } catch (...) {
            std::cerr << platform::escapeControls("vum-dak: DVR hand-over: " + platform::currentError()) << std::endl;
        }
    }));
    // The packetizer is read now, as a call that starts the recorder itself
    // would read it, and fails the call in the same way.
    if (r.record) platform::textOf(platform::at(r.config, "packetizer"));
}

// A publisher of a recorded output that ends while another child of the
// service publishes it hands the output over to that child's session, as a
// restart does: the recorder would otherwise carry the other session's
// timestamps on in its open segment. Told in the reaper's thread; the
// hand-over runs in a thread of its own: the reaper must not wait for it.
void handOverAtEnd(const Recording& r, const platform::ChildProcess* ended) {
    Book& book = Book::of();
    Recording again = r;
    {
        Book::Lock lock(book.mutex);
        Output& output = book.outputs[r.target];
        book.changed.notify_all();
        std::optional<std::uint64_t> order;
        for (const auto& known : output.publishers())
            if (known.id == ended) order = known.order;
        output.publisherGone(ended);
        if (!order || output.phase() != Output::Phase::Recording) return;
        learnPublishersLocked(output, r.address);
        // The media server takes the first publisher that comes and refuses
        // the others while it publishes; a refused one ends once the server
        // has told it. So another publisher that holds a connection to the
        // server now is the one it took, whose session the recorder has been
        // recording (the one that ended was refused, whichever started
        // first), or is refused too and ends in its turn. When none holds
        // one, whatever comes next is a new session, whoever the recorder
        // was started for.
        if (const auto connected = anyConnectedLocked(book, output, r.address)) {
            if (*connected) return;
            again.anew = true;
        } else if (olderPublishesLocked(book, output, *order)) {
            // Where connections cannot be seen, the order of the starts is
            // the best guess: the first started comes first.
            return;
        }
        const Publisher* next = firstPublisherLocked(book, output, nullptr);
        if (!next) return;
        again.publisher = next->child.lock();
        // A recorder of that session starts only where its start records
        // the output.
        again.record = next->records.value_or(true);
    }
    try {
        std::thread([again] {
            try {
                runRecording(again);
            } catch (...) {
                std::cerr << platform::escapeControls("vum-dak: DVR hand-over: " + platform::currentError())
                          << std::endl;
            }
        }).detach();
    } catch (...) {
        std::cerr << "vum-dak: DVR hand-over: no thread: " << platform::currentError() << std::endl;
    }
}

void publisherEnded(const Recording& r, const platform::ChildProcess* ended) {
    handOverAtEnd(r, ended);
    VUMDAK_SYNC_POINT("dvr.publisher.ended");
}

// A recorder of the output has ended: a hand-over waiting for it goes on,
// and once none of the output's recorders runs, a segment it left empty is
// removed.
void recorderEnded(const std::string& target, const Pipe& recorder) {
    Book& book = Book::of();
    {
        Book::Lock lock(book.mutex);
        auto it = book.closing.find(recorder.get());
        if (it != book.closing.end() && it->second.by == 0) book.closing.erase(it);
        auto output = book.outputs.find(target);
        if (output != book.outputs.end()) removeEmptySegmentsLocked(output->second, target);
    }
    book.changed.notify_all();
}

}  // namespace

namespace detail {

// A segment file that a recorder opened and ended before it wrote anything
// (stopped in its first seconds) plays nothing, yet would be uploaded and
// counted as a recording. Removed only while no recorder of the output
// runs (the lock held, none can start), so no file being written is
// touched; a file with anything in it stays.
void removeEmptySegmentsLocked(const Output& output, const std::string& target) {
    if (output.anyRecorderRuns()) return;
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

}  // namespace detail

void awaitStops(const std::string& uid) {
    const std::string folder = "DVR/" + uid + "/";
    Book& book = Book::of();
    Book::Lock lock(book.mutex);
    book.changed.wait_until(lock.native(), Clock::now() + stopWait, [&] {
        return std::none_of(book.outputs.begin(), book.outputs.end(), [&](const auto& item) {
            return item.second.phase() == Output::Phase::Stopping && item.first.starts_with(folder);
        });
    });
}

sharedState::Pipe liveRecorderOf(const Json& uid, const Json& nameResolution) {
    const std::string target = segmentPath(uid, nameResolution);
    Book& book = Book::of();
    Book::Lock lock(book.mutex);
    auto it = book.outputs.find(target);
    return it != book.outputs.end() ? it->second.recorder() : nullptr;
}

sharedState::Pipe recorderOf(const std::string& uid, long long pid) {
    const std::string folder = "DVR/" + uid + "/";
    sharedState::Pipe found;
    Book& book = Book::of();
    Book::Lock lock(book.mutex);
    for (const auto& [target, output] : book.outputs)
        if (target.starts_with(folder))
            for (const auto& recorder : output.started())
                if (recorder->pid() == pid && (!found || recorder->startOrder() > found->startOrder()))
                    found = recorder;
    return found;
}

void forgetRecorder(const sharedState::Pipe& recorder) {
    if (!recorder || !isRecorder(*recorder)) return;
    Book& book = Book::of();
    Book::Lock lock(book.mutex);
    auto it = book.outputs.find(recorder->args().back());
    if (it != book.outputs.end()) it->second.forget(recorder);
}

void createDir(Logger& logger, const Json& uid, const Json& nameResolution) {
    platform::guard(logger, "Erro na criação do diretório", [&] {
        std::string folder = outputFolder(uid, nameResolution);
        if (std::filesystem::is_directory(folder)) return;
        std::filesystem::create_directories(folder);
        logger.debug("Criando Diretório: " + folder);
    });
}

void checkHandOvers(Logger& logger) {
    if (auto why = platform::ChildProcess::descriptorsOutOfReach()) warnOutOfReach(*why, logger);
}

Handovers::Handovers(bool awaitsHandOvers) : outer_(currentStart), awaits_(awaitsHandOvers) {
    if (!outer_) currentStart = this;
}

void Handovers::awaitRunning() {
    Handovers* outermost = this;
    while (outermost->outer_) outermost = outermost->outer_;
    for (auto& handover : outermost->running_)
        if (handover.joinable()) handover.join();
}

Handovers::~Handovers() {
    if (outer_) {
        if (awaits_) awaitRunning();
        return;
    }
    currentStart = nullptr;
    awaitRunning();
    VUMDAK_SYNC_POINT("dvr.start.returns");
    // The start's window closes once a stop that met one of its hand-overs
    // has ended what it started: the start then answers with what is left.
    Book& book = Book::of();
    Book::Lock lock(book.mutex);
    auto handedOverHere = [&](const Output& output) { return output.handOver() && output.handOver()->start == this; };
    book.changed.wait_until(lock.native(), Clock::now() + stopWait, [&] {
        return std::none_of(book.outputs.begin(), book.outputs.end(), [&](const auto& item) {
            return handedOverHere(item.second) && item.second.phase() == Output::Phase::Stopping;
        });
    });
    // Said in the locked step, so that the log orders it with the stops'
    // takes.
    for (auto& [target, output] : book.outputs) {
        if (!handedOverHere(output)) continue;
        sayLocked(lock, *output.handOver()->logger,
                  "DVR: " + target +
                      ": the start that handed it over is over: a stop of its publisher alone leaves its recorder");
        output.windowClosed(output.handOver()->id);
    }
    book.changed.notify_all();
}

void Handovers::add(std::thread handover) { running_.push_back(std::move(handover)); }

void ffmpegRunDVR(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                  Logger& logger, const sharedState::Pipe& publisher, bool whileWanted) {
    Json uid = platform::at(config, "uid");
    createDir(logger, uid, nameResolution);
    Recording r{config, &channels, &logger, publisher, whileWanted, currentStart, true, false, {}, {}, {}};
    if (!platform::guard(logger, "ERRO: FFmpeg Run DVR", [&] {
            r.target = segmentPath(uid, nameResolution);
            r.address = platform::textOf(outFilename);
            r.name = nameResolution.get<std::string>();
        }))
        return;
    runRecording(std::move(r));
}

void publishedAnew(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                   Logger& logger, const sharedState::Pipe& publisher) {
    if (!publisher) return;
    Recording r{config, &channels, &logger, publisher, false, currentStart, false, false, {}, {}, {}};
    try {
        r.target = segmentPath(platform::at(config, "uid"), nameResolution);
        r.address = platform::textOf(outFilename);
    } catch (...) {
        return;  // a name that is no folder's was never recorded
    }
    {
        // The record knows this publisher too, and that its start does not
        // record the output, whether or not the output is recorded now: a
        // later start that records it must know who publishes it.
        Book& book = Book::of();
        Book::Lock lock(book.mutex);
        Output& output = book.outputs[r.target];
        knowPublisherLocked(output, r);
        if (!output.recorder()) return;
    }
    runRecording(std::move(r));
}

}  // namespace pelk::vum::dak::dvr
