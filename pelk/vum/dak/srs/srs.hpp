// The media server: its start, the test whether it runs, and each channel's
// HLS master playlist in its web folder.
#pragma once

#include <string>

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::srs {

using platform::Json;
using platform::Logger;
using platform::Record;

// Body of thread "SRS", and the channel start's answer to a server that is
// down: runs "objs/srs -c conf/server.conf" in pathSRS and waits for it.
void startSRS(Logger& logger);
// 1 when the media server runs, else 0. A call that comes while another
// check runs takes that check's answer instead of running one of its own.
int checkSRS(Logger& logger);
// The same check; notChecked is set to why the port could not be tested (no
// socket could be had), and left empty when it was tested: the answer then
// says nothing of the server. A listing or scratch file that fails is logged
// ("ERRO: Run ps aux", "ERRO: Read Files SRS") and changes nothing else.
int checkSRS(Logger& logger, std::string& notChecked);
// Rewrites pathSRS/objs/nginx/html/<uid>/a/playlist.m3u8.
void createMasterPlaylist(const Record& configFile, Logger& logger);

// The RTMP port of the media server on loopback.
inline constexpr int rtmpPort = 1915;

}  // namespace pelk::vum::dak::srs
