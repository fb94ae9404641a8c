// The FFmpeg command builder: input nodes with their options, filters, output
// nodes with options, and the rendered argument list.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pelk::vum::dak::platform {

// One input of an FFmpeg command: the URL and the input options that stand
// before it, in insertion order; a flag has no value.
struct InputNode {
    std::string inputUrl;
    std::vector<std::pair<std::string, std::optional<std::string>>> inputOptions;
};

// What a probe hands to the flows: a built node, the empty text (no node was
// built) or no value.
using ProbeResult = std::variant<std::monostate, std::string, InputNode>;

}  // namespace pelk::vum::dak::platform
