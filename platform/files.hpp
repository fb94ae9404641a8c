// Reading of the text files the service's children write (reports, listings).
#pragma once

#include <string>
#include <vector>

namespace pelk::vum::dak::platform {

// The whole content of a file; throws Error when it cannot be opened or read
// (a folder of that name included).
std::string readTextFile(const std::string& path);

// The lines of a text: a line ends at "\n", "\r\n" or a lone "\r"; a final
// break adds no line, an empty line inside counts. With keepBreaks each
// ended line keeps one "\n".
std::vector<std::string> splitLines(const std::string& text, bool keepBreaks = false);

// Makes path an empty file that only the service's user may read or write
// (0600), whether or not it existed: the working files that a child then
// writes (probe reports) hold input URLs with their secrets, and a child
// that truncates an existing file keeps its mode. Throws Error when the file
// cannot be made.
void createPrivateFile(const std::string& path);

}  // namespace pelk::vum::dak::platform
