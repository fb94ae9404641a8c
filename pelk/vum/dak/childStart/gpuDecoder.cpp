/*
 * Answers two questions for a GPU child: which decoder fits the channel's video codec, and which
 * number stands for a deinterlace mode. videoStreamMatches reads the stream list of the channel's
 * entry and gives codec names, comparing ids through bracketedId; such a name is what
 * cuvidDecoderOf looks up. The tables are constant, so the entry is the one piece of shared state,
 * and it is read under the lock.
 */
#include "pelk/vum/dak/childStart/gpuDecoder.hpp"

#include <array>
#include <utility>

namespace pelk::vum::dak::childStart {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 8> cuvidDecoders{{
    {"h264", "h264_cuvid"},
    {"h265", "hevc_cuvid"},
    {"hevc", "hevc_cuvid"},
    {"mpeg1video", "mpeg1_cuvid"},
    {"mpeg2video", "mpeg2_cuvid"},
    {"vc1", "vc1_cuvid"},
    {"vp8", "vp8_cuvid"},
    {"vp9", "vp9_cuvid"},
}};

constexpr std::array<std::pair<const char*, int>, 3> cuvidDeints{{{"weave", 0}, {"bob", 1}, {"adaptive", 2}}};

}  // namespace

std::optional<std::string> bracketedId(const std::string& streamId) {
    auto open = streamId.find('[');
    if (open == std::string::npos) return std::nullopt;
    // The search starts past the "[", so an earlier "]" does not count. For "1[0x101](por)" open
    // is 1 and close is 7, which leaves five characters from position 2: "0x101".
    auto close = streamId.find(']', open + 1);
    if (close != std::string::npos) return streamId.substr(open + 1, close - open - 1);
    // No closing bracket: the prober never prints one so; drop the last
    // character as if it were the bracket.
    std::string rest = streamId.substr(open + 1);
    // An id text that ends in "[" leaves nothing here, and pop_back on an empty string is
    // undefined.
    if (!rest.empty()) rest.pop_back();
    return rest;
}

std::vector<VideoStreamMatch> videoStreamMatches(const sharedState::Channels& channels, const std::string& uid,
                                                 const Json& videoID) {
    std::vector<VideoStreamMatch> matches;
    sharedState::Entry entry = channels.find(uid);
    if (!entry) return matches;
    // A copy is taken under the lock, so the checks and throws below run without holding it, on a
    // list that cannot change midway.
    const Json listStreams = platform::locked([&] { return entry->listStreams; });
    const std::string where = "the stream list of channel '" + uid + "'";
    if (!listStreams.is_array()) throw platform::Error(where + " is not a list");
    for (std::size_t k = 0; k < listStreams.size(); ++k) {
        const Json& stream = listStreams[k];
        const std::string entry = "entry " + std::to_string(k) + " of " + where;
        // The type is read first: an entry of any other type is passed over
        // whatever else it holds, or lacks.
        if (!stream.is_array() || stream.size() < 2) throw platform::Error(entry + " has no stream type");
        if (!platform::wordEquals(stream[1], "Video")) continue;
        if (!stream[0].is_string()) throw platform::Error("the stream id of " + entry + " is no text");
        const auto id = bracketedId(stream[0].get<std::string>());
        const bool byId = id.has_value();
        // Ids are compared as exact text, so letter case and leading zeros count. A videoID that
        // is not text matches no bracketed id.
        if (byId && !(videoID.is_string() && *id == videoID.get<std::string>())) continue;
        if (stream.size() < 3 || !stream[2].is_string())
            throw platform::Error("the codec name of " + entry + " is no text");
        matches.push_back({stream[2].get<std::string>(), byId});
    }
    return matches;
}

std::optional<std::string> cuvidDecoderOf(const std::string& codec) {
    for (const auto& [name, decoder] : cuvidDecoders)
        if (codec == name) return decoder;
    return std::nullopt;
}

std::optional<int> cuvidDeintOf(const Json& deinterlaceMode) {
    // "weave" gives 0, so a caller has to test whether a value is present, not whether it is
    // nonzero.
    for (const auto& [mode, value] : cuvidDeints)
        if (platform::wordEquals(deinterlaceMode, mode)) return value;
    return std::nullopt;
}

}  // namespace pelk::vum::dak::childStart
