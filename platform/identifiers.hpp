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
// output name): a non-empty text of letters, digits, "-", "_" and inner ".",
// with no "..". Anything else could leave its folder or name another file.
bool isIdentifier(const std::string& text);
// Throws InvalidIdentifier("invalid <what> …") unless value is a text that is an identifier.
void checkIdentifier(const Json& value, const std::string& what);
// Checks the uid and every output name of a channel settings record.
void checkChannelIdentifiers(const Json& settings);

// A URL with the password of its user part and the value of a passphrase or
// password query option replaced by "***"; other URLs and texts unchanged.
std::string redactUrl(const std::string& text);
// The argument list joined by blanks, each argument redacted.
std::string redactArgs(const std::vector<std::string>& args);

}  // namespace pelk::vum::dak::platform
