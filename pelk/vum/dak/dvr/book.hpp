// What the recordings and the stops share inside the DVR module: the one
// record of every recorded output and the one book of the children being
// closed or stopped, both under one lock.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pelk/vum/dak/dvr/dvr.hpp"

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

// The hand-over of an output from the recorder of an earlier publisher to
// one of the new publisher's session, from the decision that makes it until
// the call that made it returns (a channel start: its handler).
struct HandOver {
    unsigned long id;
    const void* start;  // the channel start's window, or null: the call's own
    Pipe earlier;       // the recorder left from the earlier publisher
    Pipe publisher;     // the new session's publisher
    Pipe recorder;      // the new session's recorder, once started
    bool record;        // whether a recorder of the new session starts
    // A stop met it: it starts nothing more, and what it started ends with
    // the stop; kept until the window closes, so that a stop naming its
    // ended earlier recorder finds it.
    bool overtaken = false;
};

// What one recorded output (its segment path) is doing: one phase at a time,
// changed only by these methods, under the book's lock.
//   Idle        no recorder of it runs
//   Recording   `recorder` records it
//   HandingOver a start hands it over (handOver), until the start returns
//   Stopping    stops end a recorder of it (a hand-over they met is over);
//               its owners wait until they are done
// Beside any phase, earlier recorders left to close at their next packet
// (`closing`) may still run; none of them opens a segment after that packet.
struct Output {
    enum class Phase { Idle, Recording, HandingOver, Stopping };
    Phase phase = Phase::Idle;
    bool held = false;  // an owner (a start, the watchdog) decides for it
    Pipe recorder;
    std::vector<Pipe> closing;
    std::optional<HandOver> handOver;
    std::set<unsigned long> stops;

    // The recorder that records it from now on.
    void recordWith(const Pipe& started) {
        recorder = started;
        if (handOver) handOver->recorder = started;
        settle();
    }
    // The decision of an owner to hand it over, in the same locked step.
    void handOverFrom(const HandOver& decided) {
        handOver = decided;
        settle();
    }
    // The earlier recorder is left to close at its next packet, beside the
    // recorder of the new session that starts next.
    void closeBeside(const Pipe& earlier) {
        closing.push_back(earlier);
        if (recorder == earlier) recorder = nullptr;
    }
    // A stop marks it before it signals anything of it; a hand-over under
    // way is over. Gives the new session's recorder the hand-over started,
    // which the stop ends too.
    Pipe stopBy(unsigned long stop) {
        stops.insert(stop);
        Pipe started = handOver ? handOver->recorder : nullptr;
        if (handOver) handOver->overtaken = true;
        settle();
        return started;
    }
    void stopDone(unsigned long stop) {
        stops.erase(stop);
        settle();
    }
    // The call that handed it over has returned: its window is closed.
    void windowClosed(unsigned long handOverId) {
        if (handOver && handOver->id == handOverId) handOver.reset();
        settle();
    }
    // Whether that hand-over is still under way, no stop having met it.
    bool handedOverBy(unsigned long handOverId) const {
        return handOver && handOver->id == handOverId && !handOver->overtaken;
    }
    bool handingOver() const { return handOver && !handOver->overtaken; }
    // Whether a recorder of it runs: its own or a closing one.
    bool anyRecorderRuns() const { return runs(recorder) || std::any_of(closing.begin(), closing.end(), runs); }

private:
    void settle() {
        std::erase_if(closing, [](const Pipe& earlier) { return !runs(earlier); });
        phase = !stops.empty()   ? Phase::Stopping
                : handingOver()  ? Phase::HandingOver
                : runs(recorder) ? Phase::Recording
                                 : Phase::Idle;
    }
};

// A child that is asked to close (a recorder: one SIGINT, whoever asks
// again) or being stopped. A stop gives a recorder its grace; a hand-over
// asks without one (`by` 0).
struct Closing {
    Pipe child;
    unsigned long by = 0;  // the stop that ends it, or 0
    std::optional<Clock::time_point> graceEnd;
};

// The records of every recorded output and of every child asked to close or
// being stopped: the one answer to whether a child is being stopped. Never
// destroyed: a stop may still run at the exit. A thread that holds the lock
// never waits for a child's exit (the reaper, which tells of exits, takes
// it).
struct Book {
    std::mutex mutex;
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
};

// The segment a recorder is writing, which it loses when it is killed.
std::string openSegmentOf(const platform::ChildProcess& recorder);

// Empty segment files of the output, once no recorder of it runs.
void removeEmptySegmentsLocked(const Output& output, const std::string& target);

}  // namespace pelk::vum::dak::dvr::detail
