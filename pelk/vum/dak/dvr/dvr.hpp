// The DVR recorder: one output recorded by stream copy into MP4 segments
// under "DVR/<uid>/<name>/".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::dvr {

using platform::Json;
using platform::Logger;
using platform::Record;
using sharedState::Channels;

// Starts the recorder of one output reading outFilename and registers it in
// `pipes` and in the channel's `dvrPids` (and `pidList` for packetizers "lor…"
// and "sib…"); returns without waiting for it. Each output (its segment
// path) has one record and one owner at a time: a start, a second start and
// the watchdog take turns, and a stop that ends the output's recorder marks
// it first. A caller that finds a stop ending the output's recorder waits
// until that stop is over and then starts the output's recorder. A live
// recorder stays, in the channel's lists as well, except for a start that
// publishes the output anew: publisher is the child that this start has
// just started, and when the recorder records another publisher's session
// and no child of the service started before it still publishes outFilename
// (writes to it, not reads it), the recorder is left from an earlier
// publisher: it is asked to close its segment and a recorder of the new
// session takes its place (handed over). Inside a channel start (Handovers)
// that runs beside the start's later children; elsewhere before the call
// returns. A publisher that has ended, or that a stop has taken, is handed
// nothing and gets no recorder. A stop that overtakes a hand-over (it names
// the earlier recorder or the new publisher while the start is under way)
// ends what the hand-over started, and the hand-over starts nothing after
// it. whileWanted (the watchdog): a recorder starts only while the channel's
// entry, as it is at that moment, wants the output recorded (the channel
// live, the output's `dvr` true). A record without a text `packetizer`
// fails the call once the recorder is in `dvrPids`.
void ffmpegRunDVR(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                  Logger& logger, const sharedState::Pipe& publisher = nullptr, bool whileWanted = false);
// Makes "DVR/<uid>/<nameResolution>" when it is missing; logs its failures.
void createDir(Logger& logger, const Json& uid, const Json& nameResolution);

// Segments are named by their local start time, so name order is time order.
inline constexpr std::string_view segmentName = "%Y%m%d-%H%M%S.mp4";

// Whether a registered child is a recorder: its argument list is the one
// ffmpegRunDVR starts, ending in the segment path under "DVR/". A recorder
// must be stopped gently, or the segment it is writing loses its index.
inline bool isRecorder(const platform::ChildProcess& child) {
    const auto& args = child.args();
    if (args.size() != 18 || args[0] != "ffmpeg" || args[7] != "-f" || args[8] != "segment") return false;
    std::string_view last = args.back();
    return last.starts_with("DVR/") && last.size() > segmentName.size() + 1 && last.ends_with(segmentName) &&
           last[last.size() - segmentName.size() - 1] == '/';
}

// What a recorder records, read from its argument list: the address it reads
// and the output name of its folder. None for a child that is no recorder.
struct RecordedOutput {
    std::string source;
    std::string name;
};
inline std::optional<RecordedOutput> recordedOutput(const platform::ChildProcess& child) {
    if (!isRecorder(child)) return std::nullopt;
    const auto& args = child.args();
    std::string_view path = args.back();
    path.remove_prefix(4);                       // "DVR/"
    path.remove_suffix(segmentName.size() + 1);  // "/" and the segment name
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return RecordedOutput{args[2], std::string(path.substr(slash + 1))};
}

// The handle of the recorder that ffmpegRunDVR started for the channel uid
// with this process id (the latest, should the id have been given out twice),
// or null when none is known. The watchdog tests a recorder's life through it:
// the handle outlives its place in `pipes`.
sharedState::Pipe recorderOf(const std::string& uid, long long pid);
// The recorder that records the channel uid's output nameResolution and
// still runs, or null: an output has one at a time (an earlier one left to
// close at its next packet beside it is not it). Throws for names that are
// no identifiers.
sharedState::Pipe liveRecorderOf(const Json& uid, const Json& nameResolution);
// Forgets a recorder once its id has left the channel's `dvrPids`.
void forgetRecorder(const sharedState::Pipe& recorder);

// How long a DVR recorder is given, after a stop's SIGINT, to close the
// segment it is writing before it receives SIGKILL. Stops that come while a
// recorder's grace runs wait for the same grace and send it no second SIGINT.
inline constexpr std::chrono::seconds recorderGrace{5};

// A stop of children. A recorder killed outright leaves its current segment
// without an index: it is asked to stop first (one SIGINT, whoever asks) and
// killed only if it has not stopped within its grace, which a warning that
// names the lost segment then says. A recorder acts on SIGINT only at its
// next packet, and the media server sends a reader nothing once its
// publisher is gone: a stop ends the recorders it takes first, their graces
// side by side, and kills a child only once every recorder that is asked to
// close (by any stop, or by a hand-over) and that reads what the child
// publishes has ended or run out its grace; that last check and the kill are
// one step. A stop marks the outputs of the recorders it takes before it
// signals them; a start waits for such a stop (ffmpegRunDVR, awaitStops),
// and a hand-over of a start under way that it meets (it takes the earlier
// recorder, the new publisher or the new session's recorder) is ended, its
// new recorder with it; an earlier recorder it takes there has its
// connection ended, as the hand-over would. A child that another stop is
// ending is joined: that stop ends it, in its own order, and this one
// answers once it has ended.

// The children registered under one id that a stop names.
struct NamedChildren {
    std::string id;
    std::vector<sharedState::Pipe> children;
    bool again = false;  // named before in the same stop: announced, not treated
};
struct StopAnswer {
    std::vector<std::string> stopped;    // the ids of the children ended
    std::optional<std::string> refused;  // the first failure (a child gone, a signal refused)
};
// Ends the children named, in their order, each announced in the log as
// takingSaid followed by its id, in the same locked step as its take, and
// taken off `pipes` once its process tree has been listed, and those that
// other stops are ending under an id named that no registered child has; a
// child that is no recorder is killed with its descendants. An id whose
// child has gone is refused, unless it is the recorder a hand-over under way
// has just ended. Returns once all of them have ended.
StopAnswer stopNamed(const std::vector<NamedChildren>& named, const std::string& takingSaid, Logger& logger);
// Ends every child given (a stop-all: they stay registered; a child is
// killed alone, not with its descendants) and waits for every ending that
// other stops have under way. visit is called for each child in order, once
// its turn comes (a child this stop ends that is no recorder: once the
// recorders reading what it publishes have closed and it is killed); a throw
// from visit ends the walk, and the stop still finishes before it is
// rethrown.
void stopAll(const std::vector<sharedState::Pipe>& children, const std::function<void(const sharedState::Pipe&)>& visit,
             Logger& logger);

// Says once, on standard error and in the log, when the system refuses the
// service its children's sockets: every hand-over then waits for the new
// publisher's first packet. Run at start-up.
void checkHandOvers(Logger& logger);

// The hand-overs of one channel start: its window. While it lives, the
// recordings that ffmpegRunDVR hands over to new recorders in this thread
// each go on in a thread of their own, so that the start's later children
// start at once and every output is handed over at the same time. Its end
// waits for them all, and for any stop that met one of them to have ended
// what it started; until then a stop of the new publisher, the earlier
// recorder or the new recorder also ends the new recorder. Inside another
// one it adds nothing but, where asked, a wait for the hand-overs so far:
// the outermost (the control module's handler of a start) keeps the window
// open until the start's answer is made.
class Handovers {
public:
    // awaitsHandOvers: inside another one, its end still waits for the
    // hand-overs started so far (the channel start's flow, which answers
    // with the new recorders, while the window lasts until the handler's
    // end).
    explicit Handovers(bool awaitsHandOvers = false);
    ~Handovers();
    Handovers(const Handovers&) = delete;
    Handovers& operator=(const Handovers&) = delete;

    void add(std::thread handover);

private:
    void awaitRunning();
    Handovers* outer_;
    bool awaits_;
    std::vector<std::thread> running_;
};

// Tells the recording of an output that publisher, started by a channel
// start, publishes it anew while the output is not recorded by that start
// (its `dvr` is not true): a recorder left from an earlier publisher closes
// its segment at the new publisher, as at a hand-over, and no recorder of
// the new session starts. Nothing for an output that was never recorded.
void publishedAnew(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                   Logger& logger, const sharedState::Pipe& publisher);

// Waits until no stop is ending a recorder of the channel uid, so that a
// start begins once the stop has ended what it stops (the channel's earlier
// publishers among them), at most a grace and the kills after it.
void awaitStops(const std::string& uid);

}  // namespace pelk::vum::dak::dvr
