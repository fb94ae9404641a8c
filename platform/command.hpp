// The FFmpeg command builder: input nodes with their options, streams of an
// input (whole, or one kind) and filter chains on them, output nodes with
// ordered options, the rendered argument list, its text form for the log, and
// the asynchronous start of the child.
//
// Rendered argument list of an output node, in this order:
//   program, the input options ("-name" or "-name value" each, in insertion
//   order), "-i", the input URL, then, for a source with filters,
//   "-filter_complex", the chain and "-map", its last label, or, for a source
//   that selects one kind without filters, "-map" and the selector; then the
//   output options in insertion order, and last the target.
// So a node without input options puts "-i" and the input URL at index 1 and
// 2. Input options must stand before the input they apply to, so with options
// index 2 holds one of them: inputArgument() finds the input in any list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/process.hpp"
#include "platform/record.hpp"

namespace pelk::vum::dak::platform {

// One input of an FFmpeg command: the URL and the input options that stand
// before it, in insertion order; a flag has no value.
struct InputNode {
    std::string inputUrl;
    std::vector<std::pair<std::string, std::optional<std::string>>> inputOptions;

    // The input side of a command: the options, "-i" and the URL.
    std::vector<std::string> args() const;
    // One-line text form for the log, secrets of the URL redacted.
    std::string logText() const;
};

// What a probe hands to the flows: a built node, the empty text (no node was
// built) or no value.
using ProbeResult = std::variant<std::monostate, std::string, InputNode>;

// The node of a probe result; throws Error when the probe built none.
const InputNode& inputNodeOf(const ProbeResult& result);
// The text form of a probe result for the log: the node's log text, the
// empty text as it is, no value as "None".
std::string logText(const ProbeResult& result);

// One filter of a chain: its name, positional arguments and named arguments,
// each in order. Values take their text form ("scale=w=1280:h=720").
struct Filter {
    std::string name;
    std::vector<Json> args;
    std::vector<std::pair<std::string, Json>> kwargs;

    std::string text() const;
};

// A stream of an input: the whole input, or the streams of one kind ("v",
// "a"), with the filters applied to it in order.
class Stream {
public:
    static Stream of(InputNode input);     // the whole input
    static Stream video(InputNode input);  // its video ("0:v")
    static Stream audio(InputNode input);  // its audio ("0:a")

    // A new stream: this one with one more filter applied.
    Stream filter(std::string name, std::vector<Json> args = {},
                  std::vector<std::pair<std::string, Json>> kwargs = {}) const;

    const InputNode& input() const { return input_; }
    const std::string& selector() const { return selector_; }
    const std::vector<Filter>& filters() const { return filters_; }
    // The filter graph text of the chain, labels included
    // ("[0:v]yadif=mode=1[s0];[s0]scale=w=1280:h=720[s1]"); empty without filters.
    std::string graph() const;
    // The label that "-map" names: the last filter's output, or the selector.
    std::string mapLabel() const;

private:
    InputNode input_;
    std::string selector_;  // "" for the whole input
    std::vector<Filter> filters_;
};

// Start flags of an output node's child.
struct RunFlags {
    bool pipeStdin = false;
    bool pipeStdout = false;
    // Quiet: the child's standard output (unless piped) and standard error go
    // to /dev/null, so that nobody has to read them for the child to go on.
    bool quiet = false;
};

// One output of a command: its one source, its target and its options. The
// options are an ordered JSON object: a new value for a present name keeps its
// place, erase() drops a name, a new name goes last. A null value renders as a
// flag without a value; other values take their text form (textForm).
class OutputNode {
public:
    OutputNode(Stream source, std::string target, Json options = Json::object());
    OutputNode(const InputNode& source, std::string target, Json options = Json::object());

    Json& options() { return options_; }
    const Json& options() const { return options_; }
    const Stream& source() const { return source_; }
    const std::string& target() const { return target_; }
    // The program the list starts with; "ffmpeg" from the search path.
    std::string program = "ffmpeg";

    // The rendered argument list, program first (see the top of this file).
    // Throws Error for an option value that is a list or an object.
    std::vector<std::string> args() const;
    // The list as one line for the log, secrets of URLs redacted.
    std::string logText() const;
    // Starts the rendered list as a child (no shell); throws when it cannot start.
    std::shared_ptr<ChildProcess> runAsync(const RunFlags& flags = {}) const;

private:
    Stream source_;
    std::string target_;
    Json options_;
};

// The input of a rendered argument list: the argument after the first "-i";
// the empty text when there is none.
std::string inputArgument(const std::vector<std::string>& args);

// The scheme of a URL: its text before the first ":" (the whole text when it
// holds none).
std::string schemeOf(const std::string& url);
// A local media file: no URL scheme before a ":" (a path), or "file:". FFmpeg
// opens such a name as it is, so no protocol options may be appended to it.
bool isLocalMedia(const std::string& url);
// url with query options added: after "?" when url has no query yet, after
// "&" when it has one.
std::string appendQuery(const std::string& url, const std::string& query);

}  // namespace pelk::vum::dak::platform
