#include "pelk/vum/dak/transcoder/transcoder.hpp"

#include <climits>
#include <exception>
#include <optional>

#include "pelk/vum/dak/audioRun/audioRun.hpp"
#include "pelk/vum/dak/dvr/dvr.hpp"
#include "pelk/vum/dak/encodeRun/encodeRun.hpp"
#include "pelk/vum/dak/ffprobe/ffprobe.hpp"
#include "pelk/vum/dak/relayRun/relayRun.hpp"
#include "pelk/vum/dak/replayRun/replayRun.hpp"
#include "pelk/vum/dak/srs/srs.hpp"
#include "pelk/vum/dak/videoRun/videoRun.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::transcoder {

using platform::Error;
using platform::ProbeResult;
using platform::textForm;

namespace {

using Flow = void (*)(const Record&, const ProbeResult&, Logger&, Channels&);

// The run types that hand the channel to a flow, in the order they are tested.
struct FlowEntry {
    const char* typeRun;
    Flow flow;
};
const FlowEntry flows[] = {
    {"transcoding", encodeRun::ffmpegRun},       {"packetizing", relayRun::ffmpegRunPass},
    {"audioonly", audioRun::ffmpegRunAudioOnly}, {"videoonly", videoRun::ffmpegRunVideoOnly},
    {"looping", replayRun::ffmpegRunLoop},
};

// The uid and the output names become parts of file names, folders and
// published addresses: a channel whose names could leave their folder is
// refused before anything is probed, written or started.
void checkChannel(const Record& stream, const Json& uid) {
    platform::checkIdentifier(uid, "uid");
    platform::checkChannelIdentifiers(platform::snapshot(stream));
}

void storeTypeRun(Channels& channels, const std::string& uid, const std::string& typeRun) {
    sharedState::Entry entry = channels.at(uid);
    platform::locked([&] { entry->typeRun = typeRun; });
}

// Output i of the record, under the record lock; the caller holds it.
Json& outputAt(Json& stream, long long i, long long numberOfPipes) {
    auto pipes = stream.find("pipes");
    if (pipes == stream.end() || !pipes->is_array())
        throw RefusedStart("the channel has no list 'pipes' for its " + std::to_string(numberOfPipes) +
                           " status records");
    if (i >= static_cast<long long>(pipes->size()))
        throw RefusedStart("numberOfPipes " + std::to_string(numberOfPipes) + " is larger than the " +
                           std::to_string(pipes->size()) + " outputs of the channel");
    Json& output = (*pipes)[static_cast<std::size_t>(i)];
    if (!output.is_object()) throw RefusedStart("output " + std::to_string(i) + " of the channel is not a record");
    return output;
}

// The number of status records to make. A value that cannot give every one
// of them its output would fail the start only after its children started:
// it is refused before anything starts.
long long pipesCount(const Record& stream, const Json& numberOfPipes) {
    if (!numberOfPipes.is_number_integer())
        throw RefusedStart("numberOfPipes " + platform::itemForm(numberOfPipes) + " is not an integer");
    if (numberOfPipes.is_number_unsigned() &&
        numberOfPipes.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
        throw RefusedStart("numberOfPipes " + textForm(numberOfPipes) + " is larger than the outputs of the channel");
    const long long count = numberOfPipes.get<long long>();
    // A negative count would leave every output without its status record.
    if (count < 0) throw RefusedStart("numberOfPipes " + std::to_string(count) + " is negative");
    platform::locked([&] {
        for (long long i = 0; i < count; ++i) outputAt(*stream, i, count);
    });
    return count;
}

// How many children the entry lists, to tell whether a start added any.
std::size_t childCount(const sharedState::Entry& entry) {
    return platform::locked([&] { return entry->pidList.size() + entry->dvrPids.size(); });
}

// The codec of an output's encoder settings as the status record shows it.
Json statusCodec(const Json& output, const char* key) {
    return platform::orFallback(Json("unknown"), [&] {
        Json codec = platform::at(platform::at(output, "encode"), key);
        return codec.is_null() ? Json("unknown") : codec;
    });
}

// The entry as the log shows it: input URLs may carry a password.
sharedState::Entry entryForLog(const sharedState::Entry& entry) {
    auto copy = std::make_shared<sharedState::ChannelEntry>();
    platform::locked([&] {
        *copy = *entry;
        copy->settings = platform::makeRecord(platform::redacted(*entry->settings));
    });
    return copy;
}

// `streams` keeps one record per uid: a restart of a channel replaces the
// record of its earlier start, so that restarts do not pile up records.
void keepStream(const Record& newStream, const std::string& uid) {
    auto& streams = sharedState::state().streams;
    // One step for the other threads: the registry shares this lock.
    platform::RecordLock lock(platform::recordMutex());
    for (const auto& kept : streams.snapshot()) {
        auto it = kept->find("uid");
        if (kept == newStream || (it != kept->end() && it->is_string() && *it == uid)) streams.remove(kept);
    }
    streams.append(newStream);
}

// What the media-server test of this thread's latest channel start found,
// and why it could not test the server's port.
thread_local bool srsFound = false;
thread_local std::string srsNotChecked;

}  // namespace

bool srsWasRunning() { return srsFound; }
std::string srsCheckFailure() { return srsNotChecked; }

namespace {

// The channel start after its request is logged; initFlow logs why it fails.
void startChannel(const Record& newStream, const Json& newUid, long long count, const Json& typeRun, Logger& logger,
                  Channels& channels) {
    const std::string uid = newUid.get<std::string>();
    keepStream(newStream, uid);

    // A dispatch that fails once children of this start run: the start goes
    // on to store its settings and status records, so that the monitors see
    // the channel and its recorders, and then fails with that error.
    std::exception_ptr failedAfterChildren;
    if (srs::checkSRS(logger, srsNotChecked)) {
        srsFound = true;
        logger.debug("Server SRS ativo.");
        const std::size_t before = childCount(channels.at(uid));
        try {
            apiVumDak(newStream, newUid, typeRun, logger, channels);
        } catch (...) {
            if (childCount(channels.at(uid)) == before) throw;
            failedAfterChildren = std::current_exception();
        }
    } else if (!srsNotChecked.empty()) {
        // Nothing is known of the server: it is neither called down nor
        // started a second time, and the channel is not started.
        logger.debug("ERRO: the media server could not be checked: " + srsNotChecked);
    } else {
        logger.debug("Server SRS inativo.");
        srs::startSRS(logger);
    }

    sharedState::Entry entry = channels.at(uid);
    logger.debug("Pids: " + textForm(platform::locked([&] { return entry->pidList; })));

    // Every status record starts empty.
    for (long long i = 0; i < count; ++i)
        platform::locked([&] { outputAt(*newStream, i, count)["out"] = Json::object(); });

    platform::guard(logger, "ERRO: create Dict", [&] {
        platform::locked([&] { entry->settings = newStream; });
        for (long long i = 0; i < count; ++i) {
            // One output at a time, so the bitrate monitor is not held off
            // for the whole channel.
            platform::locked([&] {
                Json& output = outputAt(*newStream, i, count);
                Json acodec = statusCodec(output, "acodec");
                Json vcodec = statusCodec(output, "vcodec");
                Json& out = output.at("out");
                out["acodec"] = acodec;
                out["vcodec"] = vcodec;
                out["sequence"] = nullptr;
                out["atime"] = nullptr;
                out["vtime"] = nullptr;
                out["bitrate"] = 100000;
                out["vbitrate"] = 50000;
                out["abitrate"] = 50000;
                output["ainput"] = nullptr;
                output["vinput"] = nullptr;
                // The output's own keys may have moved its status record.
                Json& status = output.at("out");
                status["vfps"] = nullptr;
                status["vresolution"] = nullptr;
            });
        }
    });

    logger.debug("DICT: ");
    logger.debug(sharedState::entryText(entryForLog(entry)));
    if (failedAfterChildren) std::rethrow_exception(failedAfterChildren);
}

}  // namespace

void initFlow(const Record& newStream, const Json& newUid, const Json& statusProc, const Json& numberOfPipes,
              const Json& typeRun, Logger& logger, Channels& channels) {
    srsFound = false;
    srsNotChecked.clear();
    // The request is logged as it came, also when it is refused below; an
    // outside value never starts a log line of its own.
    logger.debug(
        platform::escapeControls("Init Flow: UID = " + textForm(newUid) + ", Status Proc =" + textForm(statusProc) +
                                 ", Number of Pipes = " + textForm(numberOfPipes) + ", Type = " + textForm(typeRun)));
    checkChannel(newStream, newUid);
    try {
        startChannel(newStream, newUid, pipesCount(newStream, numberOfPipes), typeRun, logger, channels);
    } catch (...) {
        // A failed start is answered with its reason; the log keeps it as
        // well, for whoever reads the log and not the answer.
        logger.debug(
            platform::escapeControls("ERRO: Init Flow: UID = " + textForm(newUid) + ": " + platform::currentError()));
        throw;
    }
}

void apiVumDak(const Record& stream, const Json& uid, const Json& typeRun, Logger& logger, Channels& channels) {
    checkChannel(stream, uid);
    const std::string uidText = uid.get<std::string>();

    std::optional<ProbeResult> inputStream;
    std::string probeFailure;
    platform::guard(logger, "ERRO: Geração de Probe.", [&] {
        try {
            inputStream = ffprobe::generateProbe(stream, Json("ffprobe" + uidText + ".json"),
                                                 platform::locked([] { return sharedState::state().localAddr; }),
                                                 logger, channels);
        } catch (...) {
            probeFailure = platform::currentError();
            throw;
        }
    });

    // A stop that is ending the channel's recorders ends its publishers
    // after them: a publisher started before the stop is over would be
    // refused by the media server, which still has the earlier one.
    dvr::awaitStops(uidText);
    // The recordings this start hands over to new recorders are done, side
    // by side, once its flow has started its children: the start answers
    // with the new recorders.
    dvr::Handovers handovers(true);

    for (const auto& [name, flow] : flows) {
        if (!platform::wordEquals(typeRun, name)) continue;
        storeTypeRun(channels, uidText, name);
        if (!inputStream)
            throw Error("the input of channel " + uidText + " could not be probed (" + probeFailure + "); the " + name +
                        " flow was not started");
        flow(stream, *inputStream, logger, channels);
        return;
    }

    if (platform::wordEquals(typeRun, "onlyDVR")) {
        storeTypeRun(channels, uidText, "onlyDVR");
        Json pipes = platform::at(stream, "pipes");
        if (!pipes.is_array()) throw Error("'pipes' of channel " + uidText + " is not a list");
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            Json output = platform::at(pipes, i);
            Json nameResolution = platform::at(output, "name");
            // Recorders of DVR-only channels read the media server's second port.
            Json outFilename = "rtmp://127.0.0.1:1925/" + uidText + "/" + platform::textOf(nameResolution);
            if (platform::equalsTrue(platform::at(output, "dvr")))
                dvr::ffmpegRunDVR(stream, outFilename, nameResolution, channels, logger);
        }
    }
}

}  // namespace pelk::vum::dak::transcoder
