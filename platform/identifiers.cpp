/*
 * Checks values that become path parts and hides secrets in texts bound for the log. The
 * identifier check and escapeControls both rely on controlLength, so they agree on what a control
 * character is. redactArgs and redacted send their texts through redactUrl, which masks the user
 * part first and then walks the query options.
 */
#include "platform/identifiers.hpp"

#include <cctype>
#include <cstdio>

namespace pelk::vum::dak::platform {

namespace {

// C0 controls, DEL, and the C1 controls U+0080 to U+009F (UTF-8 C2 80 to C2 9F).
std::size_t controlLength(const std::string& t, std::size_t i) {
    // Plain char may be signed, and 0xC2 would then compare as a negative number. The result is
    // the length in bytes of the control at i, or 0.
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f) return 1;
    if (c == 0xC2 && i + 1 < t.size()) {
        auto next = static_cast<unsigned char>(t[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

}  // namespace

bool isIdentifier(const std::string& t) {
    // "." and ".." begin with "." too.
    if (t.empty() || t.front() == '.') return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i] == '/' || t[i] == '\\' || controlLength(t, i) > 0) return false;
    return true;
}

void checkIdentifier(const Json& value, const std::string& what) {
    if (!value.is_string()) throw InvalidIdentifier("invalid " + what + " " + textForm(value) + ": it must be a text");
    // The refused text may hold line breaks, so the message carries it escaped.
    if (!isIdentifier(value.get<std::string>()))
        throw InvalidIdentifier("invalid " + what + " '" + escapeControls(value.get<std::string>()) +
                                "': it must not be empty, begin with '.', or hold '/', '\\' or control characters");
}

void checkChannelIdentifiers(const Json& settings) {
    checkIdentifier(at(settings, "uid"), "uid");
    auto pipes = settings.find("pipes");
    if (pipes == settings.end() || !pipes->is_array()) return;
    // Entries that are no objects or have no name are passed over, not refused.
    for (const auto& output : *pipes)
        if (output.is_object() && output.contains("name")) checkIdentifier(output["name"], "output name");
}

namespace {

bool isSecretKey(const std::string& key) {
    std::string k;
    // tolower is defined only for unsigned char values and EOF, hence the type of c.
    for (unsigned char c : key) k += static_cast<char>(std::tolower(c));
    return k == "passphrase" || k == "password" || k == "pass" || k == "pwd";
}

// The "@" that ends the user part of the URL whose authority begins at start,
// or npos. A password may hold unencoded "/", "#" and "@", so the user part
// runs to the last "@" before the first "/" that follows an "@"; the query
// ("?" on) is never part of it.
std::size_t userPartEnd(const std::string& url, std::size_t start) {
    const auto query = url.find('?', start);
    const auto limit = query == std::string::npos ? url.size() : query;
    // With start 0, "u:p/a@b@h/x" has its first "@" at 5 and the next "/" at 9; the search back
    // from 8 gives 7, so the password is "p/a@b".
    const auto firstAt = url.find('@', start);
    if (firstAt == std::string::npos || firstAt >= limit) return std::string::npos;
    auto hostEnd = url.find('/', firstAt);
    if (hostEnd == std::string::npos || hostEnd > limit) hostEnd = limit;
    // hostEnd lies behind firstAt, so the subtraction cannot wrap and the search finds firstAt at
    // the latest.
    return url.rfind('@', hostEnd - 1);
}

}  // namespace

std::string redactUrl(const std::string& text) {
    std::string out = text;
    // user:password@ after "scheme://"
    auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        auto start = scheme + 3;
        auto at = userPartEnd(out, start);
        if (at != std::string::npos) {
            auto colon = out.find(':', start);
            // A colon behind the "@" belongs to the host's port: the user part then has no
            // password and stays as it is.
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // secret query options
    auto q = out.find('?');
    // At each turn q stands on the "?" or "&" before an option; npos ends the walk.
    while (q != std::string::npos && q < out.size()) {
        auto keyStart = q + 1;
        auto eq = out.find('=', keyStart);
        auto amp = out.find('&', keyStart);
        // An "=" behind the next "&" belongs to a later option, so an option without a value is
        // skipped.
        if (eq != std::string::npos && (amp == std::string::npos || eq < amp)) {
            std::string key = out.substr(keyStart, eq - keyStart);
            auto valueEnd = amp == std::string::npos ? out.size() : amp;
            if (isSecretKey(key)) {
                out.replace(eq + 1, valueEnd - eq - 1, "***");
                // The replacement can shift the rest of the text: in "?pwd=secret&a=1" the "&"
                // moves from 11 to 8, so it is searched again.
                amp = out.find('&', eq + 1);
            }
        }
        q = amp;
    }
    return out;
}

std::string redactArgs(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += redactUrl(args[i]);
    }
    return out;
}

Json redacted(const Json& value) {
    if (value.is_string()) return redactUrl(value.get<std::string>());
    if (!value.is_structured()) return value;
    Json out = value;
    // Works on the copy, so the caller's value keeps its secrets; the recursion reaches nested
    // lists and objects.
    for (auto& item : out) item = redacted(item);
    return out;
}

std::string escapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t n = controlLength(text, i);
        if (n == 0) {
            out += text[i];
            continue;
        }
        char c = text[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            // A C1 control has two bytes and each is written out: U+0085 becomes \xc2\x85.
            for (std::size_t k = 0; k < n; ++k) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i + k]));
                out += hex;
            }
        }
        // The loop adds one itself, so this skips only the second byte of a two-byte control.
        i += n - 1;
    }
    return out;
}

}  // namespace pelk::vum::dak::platform
