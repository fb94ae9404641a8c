/*
 * Builds FFmpeg command lines from typed parts and starts them. An InputNode holds input options
 * and a url, a Stream adds a media kind and a chain of filters, and an OutputNode joins a Stream
 * with a target and output options. OutputNode::args() assembles the list anew on each call; the
 * start uses it as it is, the log text in redacted form. The helpers at the end take urls apart
 * and extend them.
 */
#include "platform/command.hpp"

#include <cctype>

#include "platform/identifiers.hpp"

namespace pelk::vum::dak::platform {

namespace {

// The backslash itself has to be among the specials, as it is in the sets used below; otherwise
// one already in the text would be read as an escape.
std::string escaped(const std::string& text, const std::string& specials) {
    std::string out;
    for (char c : text) {
        if (specials.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Option values are handed to FFmpeg in their text form; a null is a flag.
void appendOption(std::vector<std::string>& out, const std::string& name, const Json& value) {
    if (value.is_array() || value.is_object())
        throw Error("option -" + name + " has a value that is no single value: " + textForm(value));
    out.push_back("-" + name);
    if (!value.is_null()) out.push_back(textForm(value));
}

}  // namespace

// Options stand before "-i" because FFmpeg applies them to the next file named after them.
std::vector<std::string> InputNode::args() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : inputOptions) {
        out.push_back("-" + name);
        if (value) out.push_back(*value);
    }
    out.push_back("-i");
    out.push_back(inputUrl);
    return out;
}

std::string InputNode::logText() const { return redactArgs(args()); }

// The reference points into result, so result must outlive its use.
const InputNode& inputNodeOf(const ProbeResult& result) {
    if (const auto* node = std::get_if<InputNode>(&result)) return *node;
    if (std::holds_alternative<std::string>(result)) throw Error("no input node: the probe built none (empty text)");
    throw Error("no input node: the probe built none (no value)");
}

std::string logText(const ProbeResult& result) {
    if (const auto* node = std::get_if<InputNode>(&result)) return node->logText();
    if (const auto* text = std::get_if<std::string>(&result)) return *text;
    return "None";
}

std::string Filter::text() const {
    // Two levels, as FFmpeg reads them: the filter's own options (":" and "="),
    // then the graph ("[", "]", "," and ";").
    const std::string optionSpecials = "\\'=:";
    std::vector<std::string> parts;
    // Values without a name go first, since FFmpeg does not accept them after named ones.
    for (const auto& a : args) parts.push_back(escaped(textForm(a), optionSpecials));
    for (const auto& [k, v] : kwargs)
        parts.push_back(escaped(k, optionSpecials) + "=" + escaped(textForm(v), optionSpecials));
    std::string params;
    for (std::size_t i = 0; i < parts.size(); ++i) params += (i ? ":" : "") + parts[i];
    // The parameters are escaped a second time as a whole: a value a:b becomes a\:b in the first
    // pass and a\\:b here. The name is escaped once, with "=" included because that sign ends it.
    std::string out = escaped(name, "\\'[],;=");
    if (!params.empty()) out += "=" + escaped(params, "\\'[],;");
    return out;
}

Stream Stream::of(InputNode input) {
    Stream s;
    s.input_ = std::move(input);
    return s;
}

Stream Stream::video(InputNode input) {
    Stream s = of(std::move(input));
    s.selector_ = "v";
    return s;
}

Stream Stream::audio(InputNode input) {
    Stream s = of(std::move(input));
    s.selector_ = "a";
    return s;
}

// Works on a copy, so the stream it is called on keeps its shorter chain and can be extended in
// another way.
Stream Stream::filter(std::string name, std::vector<Json> args,
                      std::vector<std::pair<std::string, Json>> kwargs) const {
    Stream s = *this;
    s.filters_.push_back(Filter{std::move(name), std::move(args), std::move(kwargs)});
    return s;
}

std::string Stream::graph() const {
    std::string out;
    // Each filter reads the label of the one before it. Video through yadif and scale gives
    // "[0:v]yadif=mode=1[s0];[s0]scale=w=1280:h=720[s1]".
    std::string label = selector_.empty() ? "0" : "0:" + selector_;
    for (std::size_t i = 0; i < filters_.size(); ++i) {
        if (i) out += ";";
        out += "[" + label + "]" + filters_[i].text();
        label = "s" + std::to_string(i);
        out += "[" + label + "]";
    }
    return out;
}

// Must follow the numbering in graph(): two filters end in "[s1]". An empty result makes args()
// leave out -map, so a "map" among the options or FFmpeg's own choice applies.
std::string Stream::mapLabel() const {
    if (!filters_.empty()) return "[s" + std::to_string(filters_.size() - 1) + "]";
    return selector_.empty() ? "" : "0:" + selector_;
}

OutputNode::OutputNode(Stream source, std::string target, Json options)
    : source_(std::move(source)), target_(std::move(target)), options_(std::move(options)) {
    // Checks the member, because the parameter has already been moved from.
    if (!options_.is_object()) throw Error("output options must be a record, not " + textForm(options_));
}

OutputNode::OutputNode(const InputNode& source, std::string target, Json options)
    : OutputNode(Stream::of(source), std::move(target), std::move(options)) {}

std::vector<std::string> OutputNode::args() const {
    std::vector<std::string> out{program};
    for (auto& a : source_.input().args()) out.push_back(std::move(a));
    if (!source_.filters().empty()) {
        out.push_back("-filter_complex");
        out.push_back(source_.graph());
    }
    if (auto label = source_.mapLabel(); !label.empty()) {
        out.push_back("-map");
        out.push_back(label);
    }
    // Output options have to stand between the input and the target, which FFmpeg expects last.
    for (auto it = options_.begin(); it != options_.end(); ++it) appendOption(out, it.key(), it.value());
    out.push_back(target_);
    return out;
}

std::string OutputNode::logText() const { return redactArgs(args()); }

std::shared_ptr<ChildProcess> OutputNode::runAsync(const RunFlags& flags) const {
    StartOptions options;
    options.args = args();
    if (flags.pipeStdin) options.in = Redirect::pipe();
    // A requested pipe wins over quiet: with both set, stdout is piped and only stderr is
    // discarded.
    if (flags.pipeStdout)
        options.out = Redirect::pipe();
    else if (flags.quiet)
        options.out = Redirect::null();
    if (flags.quiet) options.err = Redirect::null();
    return ChildProcess::start(options);
}

std::string inputArgument(const std::vector<std::string>& args) {
    // Stopping one short of the end lets a trailing "-i" give the empty text; writing i + 1 on the
    // left avoids the wrap of size() - 1 for an empty list.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-i") return args[i + 1];
    return {};
}

// A text without ":" comes back whole, so "clip.ts" gives "clip.ts".
std::string schemeOf(const std::string& url) {
    auto colon = url.find(':');
    return colon == std::string::npos ? url : url.substr(0, colon);
}

bool isLocalMedia(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return true;
    // A scheme is a letter followed by letters, digits, "+", "-" or "."; a
    // text before the ":" that is none ("/media/a:b.ts") makes a path.
    if (colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return true;
    for (std::size_t i = 1; i < colon; ++i) {
        // The cast is needed because isalnum is undefined for negative char values.
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return true;
    }
    return url.substr(0, colon) == "file";
}

std::string appendQuery(const std::string& url, const std::string& query) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace pelk::vum::dak::platform
