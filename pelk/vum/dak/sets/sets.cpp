/*
 * Turns the settings of one channel output into values for FFmpeg options. The setters, apart from
 * setMap, fetch a raw value through outputValue, log it, map it by table or number conversion and
 * fall back to a fixed default when a step throws. The CPU or GPU word is first reduced to an
 * Engine, which picks the column or table to use. The tables are constant; the one write to the
 * channel record is the audio codec copied into its `out` list, done under the record lock.
 */
#include "pelk/vum/dak/sets/sets.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace pelk::vum::dak::sets {

using platform::at;
using platform::integerOf;
using platform::textForm;
using platform::wordEquals;

namespace {

// One settings value of output `index`: `pipes`[index].<part>.<key>, read
// from a copy taken under the record lock. Any missing step throws.
Json outputValue(const Record& configFile, std::size_t index, const char* part, const char* key) {
    return at(at(at(at(configFile, "pipes"), index), part), key);
}

// The settings tables name null, the empty text and a single blank as one
// row; null is its own kind and matches no word.
bool isUnset(const Json& value) { return value.is_null() || wordEquals(value, "") || wordEquals(value, " "); }

// Other stands for every word but the exact "CPU" and "GPU", so "cpu" is Other too. The setters
// must give it a result of its own: empty texts for codec and quality, an exception for the
// preset.
enum class Engine { Cpu, Gpu, Other };

Engine engineOf(const Json& type) {
    if (wordEquals(type, "CPU")) return Engine::Cpu;
    if (wordEquals(type, "GPU")) return Engine::Gpu;
    return Engine::Other;
}

// --- video codec -----------------------------------------------------------

struct VideoRow {
    const char* id;
    VideoCodec cpu;
    VideoCodec gpu;
};

// The result for an engine that is neither CPU nor GPU, and the CPU column of the HEVC rows.
VideoCodec emptyVideo() { return {"", "", ""}; }
VideoCodec cpuDefaultVideo() { return {"libx264", "main", 3.1}; }
VideoCodec gpuDefaultVideo() { return {"h264_nvenc", 1, 0}; }

// H.264 rows: the CPU level is a tenth of the identifier's level byte, as
// libx264 spells levels; level byte 50 is given as the whole number 5. HEVC
// has no CPU encoder here, so its rows leave the CPU values empty.
const std::vector<VideoRow>& videoRows() {
    // Built on the first call and then shared. The language runs this initialiser once even when
    // several threads arrive together, so readers need no lock as long as the rows stay constant.
    static const std::vector<VideoRow> rows = [] {
        // The level comes in as Json so that 4.2 and the whole number 5 each keep their kind.
        // Example: "avc1.64002a" ends in hexadecimal 2a, which is 42, so the CPU column gets 4.2
        // and the GPU column 42.
        auto h264 = [](const char* id, const char* profile, Json level, int gpuProfile, int gpuLevel) {
            return VideoRow{id, {"libx264", profile, std::move(level)}, {"h264_nvenc", gpuProfile, gpuLevel}};
        };
        // The GPU level is the number after "L" in the identifier: "hev1.1.6.L153.B0" gives 153.
        // Plain "hevc" names no level and gets 0.
        auto hevc = [](const char* id, int gpuLevel) {
            return VideoRow{id, emptyVideo(), {"hevc_nvenc", 0, gpuLevel}};
        };
        return std::vector<VideoRow>{
            h264("avc1.42e01e", "baseline", 3.0, 0, 30),
            h264("avc1.42e01f", "baseline", 3.1, 0, 31),
            h264("avc1.4d401f", "main", 3.1, 1, 31),
            h264("avc1.4d4028", "main", 4.0, 1, 40),
            h264("avc1.640028", "high", 4.0, 2, 40),
            h264("avc1.640029", "high", 4.1, 2, 41),
            h264("avc1.64002a", "high", 4.2, 2, 42),
            h264("avc1.640032", "high", 5, 2, 50),
            h264("avc1.640033", "high", 5.1, 2, 51),
            VideoRow{"auto", cpuDefaultVideo(), gpuDefaultVideo()},
            hevc("hevc", 0),
            hevc("hev1.1.6.L120.B0", 120),
            hevc("hev1.1.6.L123.B0", 123),
            hevc("hev1.1.6.L150.B0", 150),
            hevc("hev1.1.6.L153.B0", 153),
            hevc("hev1.1.6.L156.B0", 156),
            hevc("hev1.1.6.L180.B0", 180),
            hevc("hev1.1.6.L183.B0", 183),
            hevc("hev1.1.6.L186.B0", 186),
        };
    }();
    return rows;
}

// --- tables of one value -----------------------------------------------------

struct AudioRow {
    const char* id;
    const char* codec;
    const char* profile;
};

// The row count is part of the type and must move with the rows: one row too many does not
// compile, while a count set too high leaves a last row of null pointers that the lookup would
// still visit.
constexpr std::array<AudioRow, 7> audioRows{{
    {"mp4a.40.2", "aac", "aac_low"},
    {"mp4a.67", "aac", "mpeg2_aac_low"},
    {"mp4a.40.4", "aac", "aac_ltp"},
    {"mp4a.40.1", "aac", "aac_main"},
    {"mp4a.40.5", "libfdk_aac", "aac_he"},
    {"mp4a.40.29", "libfdk_aac", "aac_he_v2"},
    {"mp4a.40.34", "libmp3lame", ""},
}};

constexpr std::array<const char*, 9> x264Presets{"veryslow", "slower",   "slow",      "medium",   "fast",
                                                 "faster",   "veryfast", "superfast", "ultrafast"};

// No row carries 0, the number setVideoPreset uses when no word matches, so 0 never stands for a
// named preset.
constexpr std::array<std::pair<const char*, int>, 11> nvencPresets{{
    {"slow", 1},
    {"medium", 2},
    {"fast", 3},
    {"hp", 4},
    {"hq", 5},
    {"bd", 6},
    {"ll", 7},
    {"llhq", 8},
    {"llhp", 9},
    {"lossless", 10},
    {"losslesshp", 11},
}};

// The numbers are not consecutive, so they cannot be derived from a row's position. "cbr" shares
// its 2 with the default of setVideoQuality: an unknown word gives the same result as "cbr".
constexpr std::array<std::pair<const char*, int>, 6> nvencRateControls{{
    {"constqp", 0},
    {"vbr", 1},
    {"cbr", 2},
    {"cbr_ld_hq", 8},
    {"cbr_hq", 16},
    {"vbr_hq", 32},
}};

// Returns the number of the first row whose word equals the value, or `otherwise` when none does.
// Example: "llhq" in nvencPresets gives 8, while "LLHQ" matches nothing and gives the caller's
// default.
template <class Table>
int numberFor(const Table& table, const Json& value, int otherwise) {
    for (const auto& [word, number] : table)
        if (wordEquals(value, word)) return number;
    return otherwise;
}

// Copies the output's audio codec into its entry of the top-level `out`
// list. That list usually holds one entry for the whole channel, so for later
// outputs there is nothing to write into; that is not a reason to drop the
// output's own codec, so a store that cannot be made is simply skipped.
void storeTargetCodec(const Record& configFile, std::size_t index, const Json& aCodec) {
    // The checks and the write share one lock, so the list cannot shrink between the bounds test
    // and the access for anyone who keeps to the same lock. With one entry in `out`, index 0 is
    // written and index 1 leaves by the return.
    platform::locked([&] {
        if (!configFile || !configFile->is_object()) return;
        auto out = configFile->find("out");
        if (out == configFile->end() || !out->is_array() || index >= out->size()) return;
        Json& entry = (*out)[index];
        if (entry.is_object()) entry["acodec"] = aCodec;
    });
}

}  // namespace

std::optional<Json> setMap(const Record& configFile, const Json& serviceID, Logger& logger) {
    const std::string uri = platform::textOf(at(at(at(configFile, "in"), std::size_t{0}), "uri"));
    // Without a colon, find gives npos and substr returns the whole text, so a plain file path is
    // compared as it stands and takes the "a:0" branch.
    const std::string scheme = uri.substr(0, uri.find(':'));
    Json result;
    if (scheme == "udp") {
        if (wordEquals(serviceID, "")) return std::nullopt;
        result = serviceID;
    } else {
        result = "a:0";
    }
    logger.debug("map: " + textForm(result));
    return result;
}

ScaleSize setScale(const Record& configFile, std::size_t index, Logger& logger) {
    ScaleSize size{0, 0};
    try {
        const Json vAspect = outputValue(configFile, index, "scale", "vaspect");
        logger.debug("Scale Aspect: " + textForm(vAspect));
        // Width and height are read only when called, so a mode needs just the sides it uses:
        // "fit-height" with a vheight of 720 gives (-1, 720) even if vwidth is missing.
        auto width = [&] { return Json(integerOf(outputValue(configFile, index, "scale", "vwidth"))); };
        auto height = [&] { return Json(integerOf(outputValue(configFile, index, "scale", "vheight"))); };
        if (wordEquals(vAspect, "fit-height")) {
            size = {-1, height()};
        } else if (wordEquals(vAspect, "fit-width")) {
            size = {width(), -1};
        } else if (wordEquals(vAspect, "match-source")) {
            size = {0, 0};
        } else if (wordEquals(vAspect, "stretch") || wordEquals(vAspect, "crop") || wordEquals(vAspect, "auto") ||
                   wordEquals(vAspect, "") || vAspect.is_null()) {
            // Both sides must convert. With a width of 1280 and an unusable height the exception
            // leads to (0, 0), never to half a size. A mode word that no branch knows keeps the
            // initial (0, 0) as well.
            Json w = width();
            size = {std::move(w), height()};
        }
    } catch (...) {
        size = {0, 0};
    }
    logger.debug("Width: " + textForm(size.w));
    logger.debug("Height: " + textForm(size.h));
    return size;
}

AudioCodec setAudioCodec(const Record& configFile, std::size_t index, Logger& logger) {
    AudioCodec result{"aac", "aac_low"};
    try {
        const Json aCodec = outputValue(configFile, index, "encode", "acodec");
        // Stores the raw identifier, not the encoder name it is mapped to below: "mp4a.40.5" goes
        // into `out`, "libfdk_aac" into the result.
        storeTargetCodec(configFile, index, aCodec);
        logger.debug("Input Audio Codec: " + textForm(aCodec));
        result = {"aac", "aac_low"};
        // "passthru" and the unset values mean stream copy, which takes no profile. Other words
        // keep aac unless a table row matches: "mp4a.40.29" becomes libfdk_aac with aac_he_v2.
        if (wordEquals(aCodec, "passthru") || isUnset(aCodec)) result = {"copy", ""};
        for (const auto& row : audioRows)
            if (wordEquals(aCodec, row.id)) result = {row.codec, row.profile};
    } catch (...) {
        result = {"aac", "aac_low"};
    }
    logger.debug("Audio Codec: " + textForm(result.codec));
    return result;
}

Json setAudioQuality(const Record& configFile, std::size_t index, Logger& logger) {
    try {
        const Json aQuality = outputValue(configFile, index, "encode", "aquality");
        logger.debug("Input Audio Quality: " + textForm(aQuality));
        return wordEquals(aQuality, "vbr") ? "q" : "b";
    } catch (...) {
        return "b";
    }
}

VideoCodec setVideoCodec(const Record& configFile, std::size_t index, const Json& type, Logger& logger) {
    const Engine engine = engineOf(type);
    // Used for unknown identifiers and for failures alike, so both end in the same default for the
    // engine.
    auto fallback = [engine] {
        if (engine == Engine::Cpu) return cpuDefaultVideo();
        if (engine == Engine::Gpu) return gpuDefaultVideo();
        return emptyVideo();
    };
    VideoCodec result = emptyVideo();
    try {
        const Json vCodec = outputValue(configFile, index, "encode", "vcodec");
        logger.debug("Input Video Codec: " + textForm(vCodec));
        // Null, the empty text, a blank and every unknown identifier share the
        // engine's default, which is also the fallback.
        result = fallback();
        for (const auto& row : videoRows()) {
            // A match replaces the default even with empty values: "hevc" on the CPU engine gives
            // three empty texts, not libx264. For any other engine neither line applies and the
            // empty fallback stays.
            if (wordEquals(vCodec, row.id)) {
                if (engine == Engine::Cpu) result = row.cpu;
                if (engine == Engine::Gpu) result = row.gpu;
                break;
            }
        }
    } catch (...) {
        result = fallback();
    }
    logger.debug("Video Codec: " + textForm(result.codec));
    return result;
}

Json setVideoPreset(const Record& configFile, std::size_t index, const Json& type, Logger& logger) {
    const Engine engine = engineOf(type);
    // Stays without a value only for an engine other than CPU or GPU, on the normal path and after
    // a failure; the test behind the try block relies on that.
    std::optional<Json> preset;
    try {
        const Json vMode = outputValue(configFile, index, "encode", "vmode");
        logger.debug("Input Video Preset: " + textForm(vMode));
        if (engine == Engine::Cpu) {
            // "medium" is set first and replaced only by a listed name, so free text from the
            // settings never reaches the encoder options.
            preset = "medium";
            for (const char* name : x264Presets)
                if (wordEquals(vMode, name)) preset = vMode;
        } else if (engine == Engine::Gpu) {
            preset = numberFor(nvencPresets, vMode, 0);
        }
    } catch (...) {
        if (engine == Engine::Cpu) preset = "medium";
        if (engine == Engine::Gpu) preset = 0;
    }
    // Stands outside the try block on purpose of the flow: inside, the catch would swallow the
    // exception and the caller would not learn that the engine has no preset.
    if (!preset) throw platform::Error("no video preset for the engine " + textForm(type));
    logger.debug("Preset: " + textForm(*preset));
    return *preset;
}

Json setVideoQuality(const Record& configFile, std::size_t index, const Json& type, Logger& logger) {
    const Engine engine = engineOf(type);
    try {
        const Json vQuality = outputValue(configFile, index, "encode", "vquality");
        logger.debug("Input Video Quality: " + textForm(vQuality));
        // The CPU value is a number and not a table word. A value that integerOf rejects throws
        // here and ends as 23 in the catch below.
        if (engine == Engine::Cpu) return integerOf(vQuality);
        if (engine == Engine::Gpu) return numberFor(nvencRateControls, vQuality, 2);
        return "";
    } catch (...) {
        if (engine == Engine::Cpu) return 23;
        if (engine == Engine::Gpu) return 2;
        return "";
    }
}

}  // namespace pelk::vum::dak::sets
