// What the modules of the service share: the settings read at start, the
// values derived from them, the service logger, the registries of running
// things, the channel registry's types and the capability tables offered to
// the HTTP control module.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/logging.hpp"
#include "platform/process.hpp"
#include "platform/record.hpp"
#include "platform/registry.hpp"
#include "platform/threads.hpp"

namespace pelk::vum::dak::sharedState {

using platform::Json;
using platform::Logger;
using platform::Record;

inline constexpr const char* mainSettingsPath = "/usr/local/etc/vum/dak.json";
inline constexpr const char* dvrSettingsPath = "/usr/local/etc/vum/dvr.json";
inline constexpr const char* loggerName = "Rotating Log";

// The value of `channels` for one uid: six slots, in this order. Every slot is
// read and written under platform::recordMutex().
struct ChannelEntry {
    Json pidList = Json::array();              // process ids of the channel's children
    Json listPrograms = Json::array();         // ProgramEntry: [program number, service name]
    Json listStreams = Json::array();          // StreamEntry: [stream id, stream type, codec name]
    Record settings = platform::makeRecord();  // the ChannelSettings, {} until stored
    std::string typeRun;                       // run type, "" at creation
    Json dvrPids = Json::array();              // process ids of the channel's DVR recorders
};
using Entry = std::shared_ptr<ChannelEntry>;

// Text form of a whole entry: its six slots in order.
std::string entryText(const Entry& entry);

// The channel registry: uid → entry. A look-up of a new uid creates its entry
// with the factory; presence tests and key walks create nothing. Two threads
// that look up one new uid get one and the same entry.
class Channels {
public:
    using Factory = std::function<Entry()>;
    explicit Channels(Factory factory);
    Entry at(const std::string& uid);
    Entry find(const std::string& uid) const;  // null when absent; creates nothing
    bool contains(const std::string& uid) const;
    std::vector<std::string> keys() const;  // snapshot in insertion order
    bool erase(const std::string& uid);
    std::size_t size() const;

private:
    Factory factory_;
    std::vector<std::pair<std::string, Entry>> entries_;
};

using Pipe = std::shared_ptr<platform::ChildProcess>;
using Thread = std::shared_ptr<platform::ServiceThread>;

// Every value and registry that `init` sets. Read by name at the moment of
// use; only monitoringPIPES is rebound after init (under the record lock).
struct State {
    // settings, as read
    Json sizeLog, pathLog, typeTranscoder, localAddr, quietMode, flaskPort, srsRTMP, srsHTTP, pathSRS, timeBitrate,
        timeJoin, fifoSize, DVRsegment, diskFreeLimit, diskUsageDVR, timeSleepDVR, backupLocal, backupExterno,
        typeExterno, ftp, sftp, keyint_min, a_sync, v_sync;
    std::string fileNameLog;
    Logger* logger = nullptr;
    // capability tables
    Json codecs = Json::object();
    Json devices = Json::object();
    // registries
    platform::Registry<Pipe> pipes;
    platform::Registry<Thread> threads;
    platform::Registry<Thread> threadsJoins;
    // The settings record of each channel start, one per uid: a restart
    // replaces the record of the channel's earlier start.
    platform::Registry<Record> streams;
    Record monitoringPIPES = platform::makeRecord(Json::array());
};

// The shared state of the process.
State& state();

// Runs once, first thing at start: settings files, log, registries,
// capability tables, GPU discovery. Throws on a missing file or key.
void init();
// The same with other settings files (tests; the service has fixed paths).
void initFrom(const std::string& mainPath, const std::string& dvrPath);

// fifoSize from the available memory and the integer of channelsPerUnit: the
// truncated quotient (memory - 5000000000) / (channels * 188), bounded to at
// most 1000000 and, when negative, replaced by 50000.
struct FifoSize {
    long long computed;
    long long value;
    bool bounded;
};
FifoSize fifoSizeFor(long long availableMemory, long long channelsPerUnit);

}  // namespace pelk::vum::dak::sharedState
