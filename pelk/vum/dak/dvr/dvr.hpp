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
// just started, and when no child of the service started before it still
// publishes outFilename (writes to it, not reads it), the recorder is left
// from an earlier publisher: it is asked to close its segment and a
// recorder of the new session takes its place (handed over). Inside a
// channel start (Handovers) that runs beside the start's later children;
// elsewhere before the call returns. A stop that overtakes a hand-over
// (it names the earlier recorder or the new publisher while the start is
// under way) ends what the hand-over started, and the hand-over starts
// nothing after it. wanted, when given, is asked right before a recorder
// starts (the watchdog: whether the channel's entry still wants it). A
// record without a text `packetizer` fails the call once the recorder is in
// `dvrPids`.
void ffmpegRunDVR(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                  Logger& logger, const sharedState::Pipe& publisher = nullptr,
                  const std::function<bool()>& wanted = {});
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
// The recorder of the channel uid's output nameResolution that still runs,
// or null: an output has at most one. Throws for names that are no
// identifiers.
sharedState::Pipe liveRecorderOf(const Json& uid, const Json& nameResolution);
// Forgets a recorder once its id has left the channel's `dvrPids`.
void forgetRecorder(const sharedState::Pipe& recorder);

// How long a DVR recorder is given, after a stop's SIGINT, to close the
// segment it is writing before it receives SIGKILL. Stops that come while a
// recorder's grace runs wait for the same grace and send it no second SIGINT.
inline constexpr std::chrono::seconds recorderGrace{5};

// One stop of children, named by a stop or every registered child for a
// stop-all. A recorder killed outright leaves its current segment without
// an index: it is asked to stop first (one SIGINT, whoever asks) and killed
// only if it has not stopped within its grace. A recorder acts on SIGINT
// only at its next packet, and the media server sends a reader nothing once
// its publisher is gone: the recorders end first, their graces side by
// side, and the other children are killed by the caller after them. A stop
// marks the outputs of the recorders it takes before it signals them; a
// start waits for such a stop (ffmpegRunDVR, awaitStops), and a hand-over
// that it overtakes starts nothing. A child that another stop is ending is
// joined: that stop ends it, in its own order, and this one waits for that
// end. From the first take until finish() the stop is in progress.
class Stop {
public:
    Stop();
    // finish(), when the caller has not.
    ~Stop();
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    // A child this stop ends. A recorder is asked to close its segment now
    // (its grace runs from the first stop that asks it); the recorder of a
    // new session that a hand-over under way started is taken with its
    // earlier recorder or its publisher. A child that another stop is ending
    // is joined instead.
    void take(const sharedState::Pipe& child);
    // A recorder that has ended and was the earlier recorder, or the new
    // one, of a hand-over whose start is under way: taken as take() does,
    // true; false for any other child.
    bool takeHandedOver(const sharedState::Pipe& recorder);
    // Whether this stop ends the child itself (it took it and joined no
    // other stop's ending of it).
    bool ends(const sharedState::Pipe& child) const;
    // A child with this id that another stop is ending: joined, true; false
    // when no stop is ending one.
    bool join(const std::string& idText);
    // Joins every child that other stops are ending (a stop-all).
    void joinAll();
    // Waits out the graces of its recorders, kills those still running and
    // collects every one: once this returns none of them runs, nor looks as
    // if it did to whoever tests its life.
    void endRecorders();
    // The children taken that are no recorders: the caller kills them once
    // endRecorders() has returned.
    const std::vector<sharedState::Pipe>& others() const { return others_; }
    // The stop is over (the caller has killed the others): ends the
    // recorders when endRecorders() has not, lets the starts that wait for
    // it go on, and waits until the children it joined have ended.
    void finish();

private:
    void addRecorderLocked(const sharedState::Pipe& recorder);
    void overtakeLocked(const std::string& target);
    std::vector<sharedState::Pipe> recorders_;
    std::vector<std::chrono::steady_clock::time_point> graceEnds_;
    std::vector<sharedState::Pipe> others_;
    std::vector<sharedState::Pipe> joined_;
    std::vector<std::string> marked_;  // the outputs it marked, once each mark
    unsigned long id_;  // tells the stops apart in the book of children being stopped
    bool recordersEnded_ = false;
    bool finished_ = false;
};

// The hand-overs of one channel start. While it lives, the recordings that
// ffmpegRunDVR hands over to new recorders in this thread each go on in a
// thread of their own, so that the start's later children start at once and
// every output is handed over at the same time; its end waits for them
// all, so that the start answers with the new recorders, and ends the
// window in which a stop of a new publisher also ends the recorder handed
// over to. Inside another one it adds nothing: the outermost waits for them
// all.
class Handovers {
public:
    Handovers();
    ~Handovers();
    Handovers(const Handovers&) = delete;
    Handovers& operator=(const Handovers&) = delete;

    void add(std::thread handover);
    // The output handed over to a recorder of publisher's session.
    void note(const std::string& target, const sharedState::Pipe& publisher);

private:
    Handovers* outer_;
    std::vector<std::thread> running_;
    std::vector<std::pair<std::string, sharedState::Pipe>> handedOver_;
};

// Waits until no stop is ending a recorder of the channel uid, so that a
// start begins once the stop has ended what it stops (the channel's earlier
// publishers among them), at most a grace and the kills after it.
void awaitStops(const std::string& uid);

}  // namespace pelk::vum::dak::dvr
