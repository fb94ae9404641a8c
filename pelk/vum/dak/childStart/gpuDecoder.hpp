// The GPU decoder of a channel's input: the CUVID decoder that fits the codec
// of its video stream, shared by every GPU runner.
//
// The codec comes from the stream list that the probe stored in the channel's
// entry ([stream id, stream type, codec name] per stream, as the prober prints
// them: "0[0x100]", "1[0x101](por)", or a bare index such as "0").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::childStart {

using platform::Json;

// A "Video" entry of the stream list that selects the output's video stream.
struct VideoStreamMatch {
    std::string codec;
    bool byId;  // matched by its id in brackets, not for lack of one
};

// The id of a stream entry between its first "[" and the next "]" ("0x101"
// for both "1[0x101]" and "1[0x101](por)"); no value for an id text without
// "[".
std::optional<std::string> bracketedId(const std::string& streamId);

// Every "Video" entry of the channel's stream list that selects videoID, in
// list order: an entry whose bracketed id equals videoID, and an entry whose
// id has no brackets whatever videoID is. The channel's entry is looked up
// without creating it; no entry gives no match. An entry whose type is not
// "Video" is passed over before anything else of it is read. A stream list
// that cannot be read (no list, an entry without a type, a "Video" entry
// whose id is no text, a selected one whose codec name is no text) throws:
// the runner cannot know its input's codec.
std::vector<VideoStreamMatch> videoStreamMatches(const sharedState::Channels& channels, const std::string& uid,
                                                 const Json& videoID);

// The CUVID decoder of a codec name as the prober prints it; no value for a
// codec without one. H.265 is "hevc" to the prober and "h265" to some
// settings; both give "hevc_cuvid".
std::optional<std::string> cuvidDecoderOf(const std::string& codec);

// The decoder for an input whose video codec is unknown.
inline constexpr const char* fallbackDecoder = "h264_cuvid";

// The value of the CUVID decoder's "deint" option for a deinterlace mode:
// "weave" 0, "bob" 1, "adaptive" 2; no value for any other mode ("yadif"
// deinterlaces in a filter instead) or for none.
std::optional<int> cuvidDeintOf(const Json& deinterlaceMode);

}  // namespace pelk::vum::dak::childStart
