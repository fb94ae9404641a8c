/*
 * Reads an output's loosely shaped JSON settings into the values a runner needs. secondPart cuts
 * dotted texts for streamIdOf and gpuIndexOf, and streamIdOf in turn serves programAndVideoIds and
 * audioIdOf. Several steps write through references and leave the old value standing when a read
 * fails, so a caller that reuses its variables from output to output carries values forward. The
 * service-wide settings used here, localAddr and typeTranscoder, are read under the lock.
 */
#include "pelk/vum/dak/childStart/outputValues.hpp"

#include <cstdio>

#include "pelk/vum/dak/childStart/childStart.hpp"
#include "pelk/vum/dak/sets/sets.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::childStart {

using platform::at;
using platform::Error;
using platform::textForm;

std::string rtmpAddress(const std::string& uid, const std::string& name) {
    return "rtmp://127.0.0.1:1915/" + uid + "/" + name;
}

std::string hexId(long long pid) {
    char buf[32];
    // The cast comes before the minus, because negating the lowest long long as a signed value
    // would overflow. So -256 gives "-0x100", and the longest result, a sign, "0x" and 16 digits,
    // fits the buffer.
    std::snprintf(buf, sizeof buf, "%s0x%llx", pid < 0 ? "-" : "",
                  pid < 0 ? -static_cast<unsigned long long>(pid) : static_cast<unsigned long long>(pid));
    return buf;
}

std::optional<std::string> secondPart(const std::string& text) {
    auto first = text.find('.');
    if (first == std::string::npos) return std::nullopt;
    auto second = text.find('.', first + 1);
    // "nvenc.1.2" has its dots at 5 and 7, so one character from position 6 is taken: "1". A text
    // that ends in its first dot gives an empty piece, which is a value, unlike a text without a
    // dot.
    return text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::optional<std::string> streamIdOf(const std::string& text) {
    auto part = secondPart(text);
    if (!part) return std::nullopt;
    try {
        // For "1.257" the piece "257" becomes "0x101". Whatever integerOf throws for a piece it
        // cannot read turns into no value, so callers need no guard of their own.
        return hexId(platform::integerOf(Json(*part)));
    } catch (...) {
        return std::nullopt;
    }
}

bool programAndVideoIds(const Json& output, Json& programID, Json& videoID) {
    if (!output.is_object() || !output.contains("vprogram")) {
        programID = "";
        return false;
    }
    const Json& vprogram = output["vprogram"];
    std::string t = textForm(vprogram);
    if (auto id = streamIdOf(t)) {
        // streamIdOf gave a value, so t surely holds a dot: "1.257" sets programID to "1" and
        // videoID to "0x101".
        programID = t.substr(0, t.find('.'));
        videoID = *id;
    } else {
        // The value keeps its JSON type here, so a number stays a number. Clearing videoID stops
        // the id of an earlier output from being used with this program.
        programID = vprogram;
        videoID = "";
    }
    return true;
}

Json audioIdOf(const Json& output) {
    if (!output.is_object() || !output.contains("aprogram")) return "";
    auto id = streamIdOf(textForm(output["aprogram"]));
    return id ? Json(*id) : Json("");
}

Json gpuIndexOf(const Json& output) {
    // The fallback also covers a failed read of `encode` or `vencoder`, so an output without
    // encoder settings gets index 0 and no error.
    return platform::orFallback(Json(0), [&] {
        Json vencoder = at(at(output, "encode"), "vencoder");
        auto part = secondPart(platform::textOf(vencoder));
        return part ? Json(*part) : Json(0);
    });
}

Publishing publishingOf(const Json& outputType, const Json& uid, const Json& nameResolution) {
    // The udp case returns before uid and nameResolution are read, so they may be unusable there;
    // in the other case textOf has to accept both.
    if (platform::wordEquals(outputType, "udp")) return {"mpegts", udpOutput};
    // "hls", "rtmp", "pulledhls", "pulledrtmp" and every other kind publish to
    // the local media server.
    return {"flv", rtmpAddress(platform::textOf(uid), platform::textOf(nameResolution))};
}

Json outputsOf(const Record& config) {
    Json pipes = at(config, "pipes");
    if (!pipes.is_array()) throw Error("'pipes' of the channel is not a list");
    return pipes;
}

Json outputTypeOf(const Json& config) {
    return platform::orFallback(Json("rtmp"), [&] { return at(at(at(config, "out"), 0), "type"); });
}

void readEngineWords(const Json& output, EngineWords& words) {
    try {
        // Each word is stored only after its own read succeeds. If `vscaler` fails, the new
        // decoder word stands beside the scaler and encoder words of an earlier output.
        words.vdecoder = at(at(output, "decode"), "vdecoder");
        words.vscaler = at(at(output, "scale"), "vscaler");
        words.vencoder = at(at(output, "encode"), "vencoder");
    } catch (...) {
        // The failing word and those after it keep their earlier values.
    }
}

Json engineOf(const EngineWords& words) {
    // The order of the tests matters: a decoder word "nvenc" settles the engine before an unset
    // encoder word can throw. "nvenc" in either word also wins over "x264" in the other, so
    // decoder "x264" with encoder "nvenc" gives "GPU".
    if (!words.vdecoder) throw Error("the output's decoder word could not be read (decode.vdecoder)");
    if (platform::wordEquals(*words.vdecoder, "nvenc")) return "GPU";
    if (!words.vencoder) throw Error("the output's encoder word could not be read (encode.vencoder)");
    if (platform::wordEquals(*words.vencoder, "nvenc")) return "GPU";
    if (platform::wordEquals(*words.vdecoder, "x264") || platform::wordEquals(*words.vencoder, "x264")) return "CPU";
    return platform::locked([] { return sharedState::state().typeTranscoder; });
}

Json interfaceAddressOf(const Json& firstInput) {
    // Read once, before the guarded step, since the same value serves both when the read of
    // `miface` fails and when it gives null.
    Json localAddr = platform::locked([] { return sharedState::state().localAddr; });
    return platform::orFallback(localAddr, [&] {
        Json miface = at(firstInput, "miface");
        return miface.is_null() ? localAddr : miface;
    });
}

std::string multicastGroupOf(const std::string& path) {
    auto start = path.find("://");
    if (start == std::string::npos) throw Error("udp input '" + platform::redactUrl(path) + "' has no '://'");
    start += 3;
    auto end = path.find(':', start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::string> selectingProgramOf(const std::string& typePath, const Json& mapFFmpeg) {
    if (typePath != "udp" || mapFFmpeg.is_null()) return std::nullopt;
    std::string id = textForm(mapFFmpeg);
    // An empty id is tested on its own, because the search for a non-digit finds nothing in it.
    // Signs and dots are refused too, so "1.257" does not pass.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        throw Refused("the program id '" + id + "' is not a number, so no stream of the input can be selected by it");
    return id;
}

void mapStep(const Record& config, const Json& programID, Logger& logger, std::optional<Json>& mapFFmpeg) {
    platform::guard(logger, "ERRO: Set Map", [&] {
        // setMap finishes before mapFFmpeg is touched, which is what preserves the earlier value
        // on a throw. A stored null means the step ran and found no map, while an unset optional
        // means it has not yet succeeded.
        auto map = sets::setMap(config, programID, logger);
        mapFFmpeg = map ? *map : Json(nullptr);
    });
}

void scaleStep(const Record& config, std::size_t i, Logger& logger, std::optional<Json>& w, std::optional<Json>& h) {
    platform::guard(logger, "ERRO: Set Scale", [&] {
        // The whole size is fetched before either target is written, so a failing setScale cannot
        // pair the width of one output with the height of another.
        sets::ScaleSize size = sets::setScale(config, i, logger);
        w = size.w;
        h = size.h;
    });
}

}  // namespace pelk::vum::dak::childStart
