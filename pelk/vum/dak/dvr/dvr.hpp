// The DVR recorder: one output recorded by stream copy into MP4 segments
// under "DVR/<uid>/<name>/".
#pragma once

#include <chrono>
#include <optional>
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
// and "sib…"); returns without waiting for it. An output has one live
// recorder at most, and one that a stop is ending is not it: the call waits
// until that stop is over, and starts the output's recorder after it.
// Otherwise a live recorder stays, in the channel's lists as well, except
// for a start that publishes the output anew: publisher is the child that
// this start has just started, and when no child of the service started
// before it still publishes outFilename (writes to it, not reads it), the
// recorder is left from an earlier publisher: it closes its segment at once
// and a recorder of the new session takes its place. Inside a channel start (Handovers) that runs
// beside the start's later children; elsewhere before the call returns. A
// record without a text `packetizer` fails the call once the recorder is in
// `dvrPids`.
void ffmpegRunDVR(const Record& config, const Json& outFilename, const Json& nameResolution, Channels& channels,
                  Logger& logger, const sharedState::Pipe& publisher = nullptr);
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

// One stop's ending of recorders. A recorder killed outright leaves its
// current segment without an index: it is asked to stop first and killed
// only if it has not stopped in time. A recorder whose input has gone quiet
// acts on SIGINT only at its next packet, so every grace may run out: the
// graces of one stop run side by side, and a stop of many recorders ends
// within one grace, not one per recorder. From the first add until the
// object is destroyed the stop is in progress: a start of a channel whose
// recorder it ends waits for it (ffmpegRunDVR, awaitStops).
class RecorderStop {
public:
    RecorderStop() = default;
    // The stop is over: ends the recorders when end() has not, then lets
    // the starts that wait for this stop go on.
    ~RecorderStop();
    RecorderStop(const RecorderStop&) = delete;
    RecorderStop& operator=(const RecorderStop&) = delete;

    // Asks the recorder to close its segment, once: a second SIGINT aborts
    // the index it is writing. A recorder that another stop has asked
    // already keeps that stop's grace; one that a start has asked to make
    // way for a new publisher gets its grace from now.
    void add(const sharedState::Pipe& recorder);
    // Waits out the graces, kills the recorders still running and collects
    // every one: once this returns none of them runs, nor looks as if it
    // did to whoever tests its life.
    void end();

private:
    std::vector<sharedState::Pipe> recorders_;
    std::vector<std::chrono::steady_clock::time_point> graceEnds_;
    bool ended_ = false;
};

// The hand-overs of one channel start. While it lives, the recordings that
// ffmpegRunDVR hands over to new recorders in this thread each go on in a
// thread of their own, so that the start's later children start at once and
// every output is handed over at the same time; its end waits for them
// all, so that the start answers with the new recorders. Inside another
// one it adds nothing: the outermost waits for them all.
class Handovers {
public:
    Handovers();
    ~Handovers();
    Handovers(const Handovers&) = delete;
    Handovers& operator=(const Handovers&) = delete;

    void add(std::thread handover);

private:
    Handovers* outer_;
    std::vector<std::thread> running_;
};

// Waits until no stop is ending a recorder of the channel uid, so that a
// start begins once the stop has ended what it stops (the channel's earlier
// publishers among them), at most a grace and the kills after it.
void awaitStops(const std::string& uid);

}  // namespace pelk::vum::dak::dvr
