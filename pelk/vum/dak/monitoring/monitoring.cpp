// The module `monitoring` keeps no state of its own; its operations live one
// monitor per file: bitrate.cpp (with the DVR watchdog), zombies.cpp, and
// disk.cpp with upload.cpp and clean.cpp.
#include "pelk/vum/dak/monitoring/monitoring.hpp"
