// The monitor threads: output bitrate and DVR watchdog, zombie report, DVR
// disk use with upload and clean-up.
#pragma once

#include <chrono>
#include <functional>

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::monitoring {

using platform::Logger;
using sharedState::Channels;

void monitoringBitrate(Logger& logger, Channels& channels);
void monitoringZombies(Logger& logger);
void monitoringDisk(Logger& logger);

// ---- Output bitrate and DVR watchdog; zombie report ------------------------

// The longest the probe of one published output may run; a prober still
// running then is killed with its descendants.
inline constexpr std::chrono::milliseconds probeBound{30000};

// One cycle of the bitrate monitor without its wait: the gate on "testeUID",
// then the visit of every output of every live channel with the DVR
// watchdog. monitoringBitrate runs it for ever (tests shorten the bound).
void monitoringBitrateCycle(Logger& logger, Channels& channels, std::chrono::milliseconds probeLimit = probeBound);

// One pass of the zombie report: the zombie listing, its messages and the
// walk over `pipes`. monitoringZombies runs it for ever.
void monitoringZombiesPass(Logger& logger);

// ---- DVR store: disk use, upload of the recordings, clean-up ---------------

// The DVR store: one folder per channel uid, one per recorded output name in
// it, the output's segments in that. The recorders write below the working
// directory's "DVR", which is this folder when the service runs in
// /usr/local/vum-dak.
inline constexpr const char* rootDir = "/usr/local/vum-dak/DVR/";
// The Google Drive command-line client.
inline constexpr const char* driveClient = "/usr/bin/drive";

// What one upload left whole on its target: local segment path → the size it
// had when it was sent or found complete there. Only a segment that was
// already closed when the upload listed its folder (not the folder's newest
// name) is ever in it, so a segment still being written, one completed after
// the listing and one whose transfer failed stay out of it.
using SentSegments = std::map<std::string, std::uintmax_t>;

// One pass of the disk monitor: measure the store and the free space of "/",
// and past a limit upload by every mode of `typeExterno`, cleaning up or
// keeping after each success. monitoringDisk runs it for ever.
void monitoringDiskPass(Logger& logger);
// How the pass measures the free space of "/", in bytes. Other work on the
// machine moves the real figure from one moment to the next; tests hold it
// still here.
std::function<std::uintmax_t()>& freeSpaceOfRoot();

// Uploads the store by one mode ("drive", "ftp", "sftp"; "scp" and any other
// text are refused); 0 on success. On success `sent` holds what the target
// has whole.
int uploadDVRFiles(Logger& logger, const std::string& mode, SentSegments& sent);

// In every output folder of the store, deletes the segments that `sent`
// holds with their size unchanged, never the folder's newest name.
void cleanDVRFiles(Logger& logger, const SentSegments& sent);

// The names of a folder's entries in the order the file system lists them;
// throws when it is missing or no folder.
std::vector<std::string> entryNames(const std::string& folder);
// The names of an output folder but its newest (the last in character
// order), ascending: the segments its recorder has closed.
std::vector<std::string> closedSegmentNames(const std::string& outputFolder);

// Upper bounds of an upload's outside work; passing one fails the mode.
struct UploadLimits {
    std::chrono::seconds connect{30};       // reaching a server and logging in
    std::chrono::seconds response{60};      // one reply of a server
    std::chrono::seconds request{3600};     // one request: a listing, a folder, a file
    long lowSpeedBytes = 1024;              // a transfer slower than this per second…
    std::chrono::seconds lowSpeedTime{60};  // …for this long has stalled
    std::chrono::seconds drive{7200};       // the whole run of the Drive client
};
// The bounds in force (tests shorten them).
UploadLimits& uploadLimits();

}  // namespace pelk::vum::dak::monitoring
