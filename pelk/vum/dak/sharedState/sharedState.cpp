/*
 * Holds the process-wide state: the channel registry, the settings read from two JSON files and
 * the tables of codecs and devices. initFrom fills it in a fixed order, since the log file's name
 * comes from the main file and the remaining settings are logged as they are read. Channels maps a
 * uid to its entry and takes the record lock in each lookup or change, the same lock that guards
 * the registries and tables here. fifoSizeFor turns free memory into a bounded size, and
 * discoverGPUs adds the devices it finds to the tables.
 */
#include "pelk/vum/dak/sharedState/sharedState.hpp"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::sharedState {

using platform::Error;
using platform::RecordLock;
using platform::recordMutex;
using platform::textForm;

State& state() {
    // Never destroyed: the service threads read it to their last moment,
    // which may come while the process exits.
    static auto* s = new State;
    return *s;
}

// The lock covers the copying of all six fields, so the text shows them as they were at one
// moment. Both the entry and its settings pointer must be non-null, as they are dereferenced
// unchecked.
std::string entryText(const Entry& entry) {
    RecordLock lock(recordMutex());
    Json slots = Json::array(
        {entry->pidList, entry->listPrograms, entry->listStreams, *entry->settings, entry->typeRun, entry->dvrPids});
    return platform::tupleForm(slots);
}

Channels::Channels(Factory factory) : factory_(std::move(factory)) {}

// Finds or creates: an unknown uid gets a new entry from the factory. Search and append share one
// lock, so two threads asking for the same new uid get one entry. The factory runs with the lock
// held and must not wait for a thread that needs it.
Entry Channels::at(const std::string& uid) {
    RecordLock lock(recordMutex());
    for (auto& [k, v] : entries_)
        if (k == uid) return v;
    entries_.emplace_back(uid, factory_());
    return entries_.back().second;
}

// Unlike at(), an unknown uid adds nothing and gives null, so callers must test the result.
Entry Channels::find(const std::string& uid) const {
    RecordLock lock(recordMutex());
    for (auto& [k, v] : entries_)
        if (k == uid) return v;
    return nullptr;
}

// The lock is released before the answer is used, so the entry may be gone by then. Code that
// needs the entry next should call find once and test it.
bool Channels::contains(const std::string& uid) const { return find(uid) != nullptr; }

// Returns a copy, so callers can loop over it without the lock while entries come and go; a uid in
// it may no longer exist when its turn comes.
std::vector<std::string> Channels::keys() const {
    RecordLock lock(recordMutex());
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(e.first);
    return out;
}

bool Channels::erase(const std::string& uid) {
    RecordLock lock(recordMutex());
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first == uid) {
            // The iterator is invalid after this call, so the loop must end here. One match is
            // enough because at() searches before it appends.
            entries_.erase(it);
            return true;
        }
    return false;
}

std::size_t Channels::size() const {
    RecordLock lock(recordMutex());
    return entries_.size();
}

// Example with 8000000000 available: 20 channels give 3000000000 / 3760, cut to 797872 and used as
// it is; 10 channels give 1595744, bounded to 1000000. With 4000000000 the result is negative and
// becomes 50000. Values from 0 to 1000000 pass unchanged.
FifoSize fifoSizeFor(long long availableMemory, long long channelsPerUnit) {
    // The division below is done in double, where a zero divisor gives an infinity instead of an
    // error, and converting that to an integer is undefined.
    if (channelsPerUnit == 0) throw Error("division by zero: channelsPerUnit is 0");
    double quotient =
        static_cast<double>(availableMemory - 5000000000LL) / (static_cast<double>(channelsPerUnit) * 188.0);
    long long computed = static_cast<long long>(std::trunc(quotient));
    if (computed > 1000000) return {computed, 1000000, true};
    if (computed < 0) return {computed, 50000, true};
    return {computed, computed, false};
}

namespace {

// Read and parse failures both leave as Error with a text that points to the settings file. The
// object check lets key() search by name without testing the document's kind.
Json readSettingsFile(const std::string& path) {
    std::string text;
    try {
        text = platform::readTextFile(path);
    } catch (const Error& e) {
        throw Error(std::string("settings file: ") + e.what());
    }
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const std::exception& e) {
        throw Error("settings file " + path + " is no JSON document: " + e.what());
    }
    if (!doc.is_object()) throw Error("settings file " + path + " holds no JSON object");
    return doc;
}

// Only an absent key throws; a key whose value is null is returned as null.
Json key(const Json& doc, const std::string& name, const std::string& path) {
    auto it = doc.find(name);
    if (it == doc.end()) throw Error("settings file " + path + " has no key '" + name + "'");
    return *it;
}

// The expanded format must fit into 64 bytes with its terminator, or strftime leaves the buffer's
// content unspecified. localtime_r writes into the local tm, so threads do not share a buffer.
std::string clock(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Each line of the listing counts as one GPU: two lines add nvdec.0, npp.0, nvenc.0 and then
// nvdec.1, npp.1, nvenc.1. The shell command appends to gpus.txt, so the file must be removed
// afterwards or the next run would count the old lines again.
void discoverGPUs(Logger& logger, Json& devices) {
    platform::guard(logger, "ERRO: Run nvidi-smi", [&] {
        platform::runShell("nvidia-smi -L >> gpus.txt");
        const auto lines = platform::splitLines(platform::readTextFile("gpus.txt"));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The three names of one GPU go in under one lock, so a reader holding it sees lists
            // that agree on the number of GPUs.
            platform::locked([&] {
                devices["vdecoders"].push_back("nvdec." + std::to_string(i));
                devices["vscalers"].push_back("npp." + std::to_string(i));
                devices["vencoders"].push_back("nvenc." + std::to_string(i));
            });
        }
        std::error_code ec;
        if (!std::filesystem::remove("gpus.txt", ec) || ec) throw Error("cannot remove gpus.txt");
    });
}

}  // namespace

// A missing file, key or unusable number throws and nothing is rolled back: the registries are
// already emptied and the settings read so far stay in place.
void initFrom(const std::string& mainPath, const std::string& dvrPath) {
    State& s = state();
    // 1. registries, new and empty
    {
        RecordLock lock(recordMutex());
        s.codecs = Json::object();
        s.devices = Json::object();
        s.pipes.clear();
        s.threads.clear();
        s.threadsJoins.clear();
        s.streams.clear();
        s.monitoringPIPES = platform::makeRecord(Json::array());
    }
    // 2-3. the main file, sizeLog and pathLog
    Json main = readSettingsFile(mainPath);
    // These two are stored without a log line because the log handlers need them first; they are
    // logged once the handlers exist.
    s.sizeLog = key(main, "sizeLog", mainPath);
    s.pathLog = key(main, "pathLog", mainPath);
    // 4-5. the log file's name
    std::string timeOfDay = clock("%H:%M:%S");
    std::string date = clock("%d-%m-%y");
    // Nothing is put between pathLog and the date, so a pathLog that names a directory must end in
    // a slash.
    s.fileNameLog = platform::textOf(s.pathLog) + date + "_" + timeOfDay + ".log";
    // 6-8. the two handlers
    Logger::installDefaultHandler(s.fileNameLog);
    Logger& logger = Logger::get(loggerName);
    s.logger = &logger;
    // A negative size is raised to 0, since the cast to an unsigned type would turn -1 into the
    // largest 64-bit number.
    long long rotationSize = platform::integerOf(s.sizeLog);
    logger.addHandler(std::make_shared<platform::RotatingFileHandler>(
        s.fileNameLog, rotationSize < 0 ? 0 : static_cast<std::uint64_t>(rotationSize), 5));
    // 9.
    logger.debug("Iniciando VUM-DAK");
    logger.debug("path Log: " + textForm(s.pathLog));
    logger.debug("Size Log: " + textForm(s.sizeLog));
    // 10. the rest of the main file
    auto read = [&](const Json& doc, const std::string& path, const char* name, Json& into, const char* label) {
        // A null label stores the value without logging it.
        into = key(doc, name, path);
        if (label) logger.debug(label + textForm(into));
    };
    read(main, mainPath, "typeTranscoder", s.typeTranscoder, "Transcoder: ");
    read(main, mainPath, "localAddr", s.localAddr, "localAddr: ");
    s.quietMode = false;
    logger.debug("Quiet Mode: " + textForm(s.quietMode));
    read(main, mainPath, "flaskPORT", s.flaskPort, "Flask Port: ");
    read(main, mainPath, "srsRTMP", s.srsRTMP, "srs RTMP: ");
    read(main, mainPath, "srsHTTP", s.srsHTTP, "srs HTTP: ");
    read(main, mainPath, "pathSRS", s.pathSRS, "path SRS: ");
    read(main, mainPath, "timeBitrate", s.timeBitrate, "time Bitrate: ");
    read(main, mainPath, "timeJoin", s.timeJoin, "time Join: ");
    Json channelsPerUnit;
    read(main, mainPath, "channelsPerUnit", channelsPerUnit, "channelsPerUnit: ");
    // 11. fifoSize
    long long memory = platform::availableMemory();
    logger.debug("mem.available: " + std::to_string(memory));
    FifoSize fifo = fifoSizeFor(memory, platform::integerOf(channelsPerUnit));
    // When a bound applied, two lines are logged, first the computed number and then the one in
    // use, for example 1595744 and 1000000.
    if (fifo.bounded) logger.debug("fifoSize: " + std::to_string(fifo.computed));
    s.fifoSize = fifo.value;
    logger.debug("fifoSize: " + std::to_string(fifo.value));
    // 12. the DVR file
    Json dvr = readSettingsFile(dvrPath);
    read(dvr, dvrPath, "DVRsegment", s.DVRsegment, "DVR segment: ");
    read(dvr, dvrPath, "diskFreeLimit", s.diskFreeLimit, "Disk Free Limit: ");
    read(dvr, dvrPath, "diskUsageDVR", s.diskUsageDVR, "Disk Usage DVR: ");
    read(dvr, dvrPath, "timeSleep", s.timeSleepDVR, nullptr);
    read(dvr, dvrPath, "backupLocal", s.backupLocal, "Backup Local: ");
    read(dvr, dvrPath, "backupExterno", s.backupExterno, "Backup Externo: ");
    read(dvr, dvrPath, "typeExterno", s.typeExterno, "Type Externo: ");
    // The upload records hold passwords: they are never written to the log.
    s.ftp = key(dvr, "ftp", dvrPath);
    logger.debug("FTP conf");
    s.sftp = key(dvr, "sftp", dvrPath);
    logger.debug("SFTP conf");
    // 13. capability tables
    {
        RecordLock lock(recordMutex());
        // These are the H.264 identifiers of the table in sets.cpp, with null for "unset"; a row
        // added there does not show up here by itself.
        s.codecs["vcodecs"] = Json::array({nullptr, "avc1.42e01e", "avc1.42e01f", "avc1.4d401f", "avc1.4d4028",
                                           "avc1.640028", "avc1.640029", "avc1.64002a", "avc1.640032", "avc1.640033"});
        s.codecs["acodecs"] = Json::array(
            {nullptr, "mp4a.40.2", "mp4a.67", "mp4a.40.4", "mp4a.40.1", "mp4a.40.29", "mp4a.40.34", "mp4a.40.5"});
        // Must come before the GPU discovery, which appends to these three lists; assigning them
        // later would wipe the names found.
        s.devices["vdecoders"] = Json::array({nullptr});
        s.devices["vscalers"] = Json::array({nullptr});
        s.devices["vencoders"] = Json::array({nullptr});
        s.devices["adecoders"] = Json::array({nullptr, "aac", "ac3", "mp2", "mp3"});
        s.devices["aencoders"] = Json::array({nullptr, "aac"});
    }
    // 14. GPUs
    discoverGPUs(logger, s.devices);
    // 15. constants of the runners
    s.keyint_min = 30;
    s.a_sync = 1;
    s.v_sync = -1;
}

void init() { initFrom(mainSettingsPath, dvrSettingsPath); }

}  // namespace pelk::vum::dak::sharedState
