// Encoding-option mapping: one output's settings as FFmpeg option values.
//
// Every operation reads one settings value of output `index` of the channel's
// `pipes` list, logs it and maps it through a fixed table (exact, case-
// sensitive word match) or a number conversion. The runners paste the results
// into their FFmpeg options through platform::textForm, so each result keeps
// the kind it is given here: a text, a whole number or (the CPU level) a
// decimal number.
#pragma once

#include <cstddef>
#include <optional>

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::sets {

using platform::Json;
using platform::Logger;
using platform::Record;

// Size for the runners' scale filter, width first; whole numbers. -1 lets the
// filter derive that side from the other with the input's aspect ratio, 0
// keeps the input's size on that side.
struct ScaleSize {
    Json w;
    Json h;
};

// Values of the FFmpeg options acodec and profile:a; both texts, the profile
// may be empty (an encoder that takes none, or stream copy).
struct AudioCodec {
    Json codec;
    Json profile;
};

// Values of the FFmpeg options vcodec, profile:v and level. On "CPU" the
// profile is a name and the level a decimal (3.0, 3.1 … 5.1) except the whole
// number 5; on "GPU" both are NVENC numbers. All three are empty texts when
// nothing fits the engine.
struct VideoCodec {
    Json codec;
    Json profile;
    Json level;
};

// Stream selector of an output that names no stream id. For a "udp" input it
// is the caller's program id, unchanged and of the same kind; with an empty
// program id there is nothing to select and the result has no value (nothing
// is logged). Any other input selects its first audio stream, "a:0".
// Not guarded: a settings record without `in`[0].`uri` (a text) throws.
std::optional<Json> setMap(const Record& configFile, const Json& serviceID, Logger& logger);

// Scale-filter size from `pipes`[index].`scale` (`vaspect`, `vwidth`,
// `vheight`). Bad or missing settings give (0, 0), i.e. no scaling; only the
// closing log lines can throw.
ScaleSize setScale(const Record& configFile, std::size_t index, Logger& logger);

// Audio encoder and profile from `pipes`[index].`encode`.`acodec`. Also
// copies the value into `acodec` of the top-level `out` list entry at index
// when that entry exists; the mapping follows the output's own value either
// way. Bad or missing settings give ("aac", "aac_low"); only the closing log
// line can throw.
AudioCodec setAudioCodec(const Record& configFile, std::size_t index, Logger& logger);

// Audio rate-control letter from `pipes`[index].`encode`.`aquality`: "q"
// (quality, for "vbr") or "b" (bit rate, for anything else and on failure).
// The runners join it with ":a" to name the option. Never throws.
Json setAudioQuality(const Record& configFile, std::size_t index, Logger& logger);

// Video encoder, profile and level from `pipes`[index].`encode`.`vcodec` for
// the engine word `type` ("CPU" or "GPU"; any other word gives three empty
// texts). Bad or missing settings give the engine's default H.264 encoding;
// only the closing log line can throw.
VideoCodec setVideoCodec(const Record& configFile, std::size_t index, const Json& type, Logger& logger);

// Encoder preset from `pipes`[index].`encode`.`vmode`: an x264 preset name on
// "CPU" ("medium" by default), an NVENC preset number on "GPU" (0 by
// default). Throws for any other engine word, since there is no preset the
// runner could use.
Json setVideoPreset(const Record& configFile, std::size_t index, const Json& type, Logger& logger);

// Quality from `pipes`[index].`encode`.`vquality`: the crf number on "CPU"
// (23 by default), the NVENC rate-control number on "GPU" (2, "cbr", by
// default), the empty text for any other engine word. Never throws.
Json setVideoQuality(const Record& configFile, std::size_t index, const Json& type, Logger& logger);

}  // namespace pelk::vum::dak::sets
