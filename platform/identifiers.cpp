#include "platform/identifiers.hpp"

#include <cctype>

namespace pelk::vum::dak::platform {

bool isIdentifier(const std::string& t) {
    if (t.empty() || t.front() == '.' || t.back() == '.') return false;
    if (t.find("..") != std::string::npos) return false;
    for (unsigned char c : t)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

void checkIdentifier(const Json& value, const std::string& what) {
    if (!value.is_string()) throw InvalidIdentifier("invalid " + what + " " + textForm(value) + ": it must be a text");
    if (!isIdentifier(value.get<std::string>()))
        throw InvalidIdentifier("invalid " + what + " '" + value.get<std::string>() +
                                "': only letters, digits, '-', '_' and inner '.' are allowed");
}

void checkChannelIdentifiers(const Json& settings) {
    checkIdentifier(at(settings, "uid"), "uid");
    auto pipes = settings.find("pipes");
    if (pipes == settings.end() || !pipes->is_array()) return;
    for (const auto& output : *pipes)
        if (output.is_object() && output.contains("name")) checkIdentifier(output["name"], "output name");
}

namespace {

bool isSecretKey(const std::string& key) {
    std::string k;
    for (unsigned char c : key) k += static_cast<char>(std::tolower(c));
    return k == "passphrase" || k == "password" || k == "pass" || k == "pwd";
}

}  // namespace

std::string redactUrl(const std::string& text) {
    std::string out = text;
    // user:password@ after "scheme://"
    auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        auto start = scheme + 3;
        auto end = out.find_first_of("/?#", start);
        auto at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at >= start) {
            auto colon = out.find(':', start);
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // secret query options
    auto q = out.find('?');
    while (q != std::string::npos && q < out.size()) {
        auto keyStart = q + 1;
        auto eq = out.find('=', keyStart);
        auto amp = out.find('&', keyStart);
        if (eq != std::string::npos && (amp == std::string::npos || eq < amp)) {
            std::string key = out.substr(keyStart, eq - keyStart);
            auto valueEnd = amp == std::string::npos ? out.size() : amp;
            if (isSecretKey(key)) {
                out.replace(eq + 1, valueEnd - eq - 1, "***");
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

}  // namespace pelk::vum::dak::platform
