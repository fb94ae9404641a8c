// Checks of outside values before they become path parts, and the redaction
// of secrets in URLs and argument lists before they are logged.
#pragma once

#include <string>
#include <vector>

#include "platform/record.hpp"

namespace pelk::vum::dak::platform {

// A channel record refused because a value that becomes a path part is unsafe.
class InvalidIdentifier : public Error {
public:
    using Error::Error;
};

// An identifier that becomes part of a file or folder name (a channel uid, an
// output name). Refused is only what could leave its folder or break the
// path: the empty text, "." and "..", a leading ".", "/", "\", NUL and the
// other control characters. Blanks, signs and letters outside ASCII are
// names like any other.
bool isIdentifier(const std::string& text);
// Throws InvalidIdentifier("invalid <what> …") unless value is a text that is an identifier.
void checkIdentifier(const Json& value, const std::string& what);
// Checks the uid and every output name of a channel settings record.
void checkChannelIdentifiers(const Json& settings);

// A URL with the password of its user part and the value of a passphrase or
// password query option replaced by "***"; other URLs and texts unchanged.
// The user part runs to the last "@" before the host, so a password that
// holds an unencoded "/", "#" or "@" is hidden whole.
std::string redactUrl(const std::string& text);
// The argument list joined by blanks, each argument redacted.
std::string redactArgs(const std::vector<std::string>& args);
// The value with every text in it (at any depth) redacted as a URL: what a
// logged record or list shows.
Json redacted(const Json& value);

// The text with its control characters written as \n, \r, \t or \xNN, so
// that an outside value cannot start a log line of its own.
std::string escapeControls(const std::string& text);

}  // namespace pelk::vum::dak::platform
