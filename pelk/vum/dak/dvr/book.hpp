// What the recordings and the stops share inside the DVR module: the one
// record of every recorded output and the one book of the children being
// closed or stopped, both under one lock.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pelk/vum/dak/dvr/dvr.hpp"
#include "platform/ownedMutex.hpp"

namespace pelk::vum::dak::dvr::detail {

using Clock = std::chrono::steady_clock;
using sharedState::Pipe;

// A bound on how long a caller waits for a stop, which kills what it stops
// at the end of one grace: well beyond that, so that only a stop that never
// ends (there is none) could make a caller go on early.
constexpr auto stopWait = recorderGrace + std::chrono::seconds(25);

inline bool runs(const Pipe& child) { return child && !child->poll(); }

// Whether child writes to address: it is one of its outputs (an argument
// that no "-i" comes before), not an input it reads.
inline bool writesTo(const platform::ChildProcess& child, const std::string& address) {
    const auto& args = child.args();
    for (std::size_t k = 1; k < args.size(); ++k)
        if (args[k] == address && args[k - 1] != "-i") return true;
    return false;
}

// A child of the service that publishes an output's address. The record
// does not keep it alive.
struct Publisher {
    std::weak_ptr<platform::ChildProcess> child;
    const platform::ChildProcess* id;
    std::uint64_t order;          // its start's place among all starts
    std::optional<bool> records;  // whether its start records the output; none until that start says
    bool watched = false;         // its end is told to the record
};

// The hand-over of an output from the recorder of an earlier publisher to
// one of the new publisher's session, from the decision that makes it until
// the call that made it returns (a channel start: its handler).
struct HandOver {
    unsigned long id;
    const Handovers* start;  // the channel start's window, or null: the call's own
    Logger* logger;          // told when the window closes
    Pipe earlier;            // the recorder left from the earlier publisher
    Pipe publisher;          // the new session's publisher
    Pipe recorder;           // the new session's recorder, once the hand-over started it
    // A stop met it: it starts nothing more, and what it started ends with
    // the stop; kept until the window closes, so that a stop naming its
    // ended earlier recorder finds it.
    bool overtaken = false;
};

// What one recorded output (its segment path) is doing, and everything the
// service knows of it: who publishes it, which recorders it has, the owner
// deciding for it, the hand-over and the stops under way. Changed only by
// these methods, under the book's lock; every decision asks it.
//   Idle        no recorder of it runs
//   Recording   `recorder` records it
//   HandingOver a start hands it over, until the start returns
//   Stopping    stops end a recorder of it (a hand-over they met is over);
//               its owners wait until they are done
// Beside any phase, earlier recorders left to close at their next packet
// may still run (the book's `closing`); none of them opens a segment after
// that packet.
class Output {
public:
    enum class Phase { Idle, Recording, HandingOver, Stopping };
    Phase phase() const {
        return !stops_.empty()   ? Phase::Stopping
               : handingOver()   ? Phase::HandingOver
               : runs(recorder_) ? Phase::Recording
                                 : Phase::Idle;
    }

    // One owner (a start, the watchdog) decides for it at a time.
    bool owned() const { return owned_; }
    void own() { owned_ = true; }
    void disown() { owned_ = false; }

    // The recorder that records it, when one runs.
    Pipe recorder() const { return runs(recorder_) ? recorder_ : nullptr; }
    // The recorder that records it from now on, started by the hand-over
    // handOverId (0: by an owner's decision alone) for the session of
    // publisher (null: none known, as for the watchdog's).
    void recordWith(const Pipe& started, unsigned long handOverId, const Pipe& publisher) {
        recorder_ = started;
        session_ = publisher;
        started_.push_back(started);
        if (handOverId && handOver_ && handOver_->id == handOverId) handOver_->recorder = started;
    }
    // The publisher whose session the recorder was started for, while that
    // publisher's handle lives.
    Pipe sessionOf() const { return runs(recorder_) ? session_.lock() : nullptr; }
    // Every recorder started for it that the watchdog has not forgotten.
    const std::vector<Pipe>& started() const { return started_; }
    void forget(const Pipe& recorder) { std::erase(started_, recorder); }

    // The decision of an owner to hand it over, in the same locked step.
    void handOverFrom(const HandOver& decided) { handOver_ = decided; }
    const std::optional<HandOver>& handOver() const { return handOver_; }
    // Whether that hand-over is still under way, no stop having met it.
    bool handedOverBy(unsigned long handOverId) const {
        return handOver_ && handOver_->id == handOverId && !handOver_->overtaken;
    }
    bool handingOver() const { return handOver_ && !handOver_->overtaken; }
    // The call that handed it over has returned: its window is closed.
    void windowClosed(unsigned long handOverId) {
        if (handOver_ && handOver_->id == handOverId) handOver_.reset();
    }

    // The earlier recorder is left to close at its next packet (the book
    // keeps it among the children asked to close until it ends), beside the
    // recorder of the new session that starts next.
    void closeBeside(const Pipe& earlier) {
        if (recorder_ == earlier) recorder_ = nullptr;
    }
    // Whether a recorder of it runs: its own, or an earlier one that closes.
    bool anyRecorderRuns() const { return std::any_of(started_.begin(), started_.end(), runs); }

    // A stop marks it before it signals anything of it; a hand-over under
    // way is over. Gives the new session's recorder the hand-over started,
    // which the stop ends too.
    Pipe stopBy(unsigned long stop) {
        stops_.insert(stop);
        Pipe started = handOver_ ? handOver_->recorder : nullptr;
        if (handOver_) handOver_->overtaken = true;
        return started;
    }
    void stopDone(unsigned long stop) { stops_.erase(stop); }
    bool stoppedBy(unsigned long stop) const { return stops_.contains(stop); }

    // A child that publishes it, as its start tells (records: whether that
    // start records the output) or as the registry of children shows it
    // before its start has told (no value). Returns its entry.
    Publisher& knowPublisher(const Pipe& child, std::optional<bool> records) {
        auto it = std::find_if(publishers_.begin(), publishers_.end(),
                               [&](const Publisher& p) { return p.id == child.get() && !p.child.expired(); });
        if (it == publishers_.end()) {
            std::erase_if(publishers_, [&](const Publisher& p) { return p.id == child.get(); });
            Publisher known{child, child.get(), child->startOrder(), records};
            it = publishers_.insert(
                std::upper_bound(publishers_.begin(), publishers_.end(), known,
                                 [](const Publisher& a, const Publisher& b) { return a.order < b.order; }),
                known);
        } else if (records) {
            it->records = records;
        }
        return *it;
    }
    void publisherGone(const platform::ChildProcess* ended) {
        std::erase_if(publishers_, [&](const Publisher& p) { return p.id == ended; });
    }
    // Forgets the publishers that ended without being watched (learned
    // before their start told, and gone before it did) or whose handles are
    // gone.
    void forgetEndedPublishers() {
        std::erase_if(publishers_, [](const Publisher& p) {
            auto child = p.child.lock();
            return !child || (!p.watched && child->poll());
        });
    }
    // Its publishers, in the order they started.
    const std::vector<Publisher>& publishers() const { return publishers_; }

private:
    bool owned_ = false;
    Pipe recorder_;
    std::weak_ptr<platform::ChildProcess> session_;
    std::vector<Pipe> started_;
    std::vector<Publisher> publishers_;
    std::optional<HandOver> handOver_;
    std::set<unsigned long> stops_;
};

// A child that is asked to close (a recorder: one SIGINT, whoever asks
// again) or being stopped. A stop gives a recorder its grace; a hand-over
// asks without one (`by` 0), and a stop that waits for it as for a reader
// gives it one.
struct Closing {
    Pipe child;
    unsigned long by = 0;  // the stop that ends it, or 0
    std::optional<Clock::time_point> graceEnd;
};

// The records of every recorded output and of every child asked to close or
// being stopped: the one answer to whether a child is being stopped. Never
// destroyed: a stop may still run at the exit. Under its lock nothing runs
// that may take it again: no callback of a caller, no log handler (log lines
// are handed to the lock's later(), which writes them in the order of the
// locked steps once the lock is let go), no wait for a child's exit.
struct Book {
    using Lock = platform::OwnedMutex::Lock;
    platform::OwnedMutex mutex{"the DVR book"};
    std::condition_variable changed;
    std::map<std::string, Output> outputs;
    std::map<const platform::ChildProcess*, Closing> closing;

    static Book& of() {
        static auto* book = new Book;
        return *book;
    }
    // The id of the stop ending the child, or 0.
    unsigned long endingBy(const Pipe& child) const {
        auto it = closing.find(child.get());
        return it == closing.end() ? 0 : it->second.by;
    }
    // Asks the recorder to close its segment: its one SIGINT, the first time.
    Closing& askLocked(const Pipe& recorder) {
        auto [it, fresh] = closing.try_emplace(recorder.get(), Closing{recorder});
        if (fresh) recorder->signal(SIGINT);
        return it->second;
    }
    void leaveLocked(const Pipe& child) { closing.erase(child.get()); }
    // Whether a stop has taken the child: it counts as ended.
    bool takenLocked(const Pipe& child) const { return child && endingBy(child) != 0; }
    // Whether the child publishes and no stop has taken it.
    bool publishesLocked(const Pipe& child) const { return runs(child) && !takenLocked(child); }
};

// Logs message once the lock is let go, in the order of the locked steps.
inline void sayLocked(Book::Lock& lock, Logger& logger, std::string message) {
    lock.later([&logger, message = std::move(message)] { logger.debug(message); });
}

// The segment a recorder is writing, which it loses when it is killed.
std::string openSegmentOf(const platform::ChildProcess& recorder);

// Empty segment files of the output, once no recorder of it runs.
void removeEmptySegmentsLocked(const Output& output, const std::string& target);

}  // namespace pelk::vum::dak::dvr::detail
