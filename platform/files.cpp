/*
 * Reads whole files through raw descriptors, cuts texts into lines and makes empty files with mode
 * 0600. A failed system call leaves as Error, after an opened descriptor has been closed.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/record.hpp"

namespace pelk::vum::dak::platform {

std::string readTextFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open " + path);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any byte arrives; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw Error("cannot read " + path);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<std::string> splitLines(const std::string& text, bool keepBreaks) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            // Steps over the "\n" of a "\r\n" pair, so "a\r\nb" gives "a" and "b" without an empty
            // line between.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (keepBreaks) line += '\n';
            lines.push_back(std::move(line));
            // A moved-from string has no specified content, so it is emptied before the next line.
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

void createPrivateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("cannot create " + path + ": " + std::strerror(errno));
    // An earlier file of that name keeps its mode through O_CREAT.
    int rc = ::fchmod(fd, 0600);
    // close() may overwrite errno, which the message below still needs.
    int saved = errno;
    ::close(fd);
    if (rc != 0) throw Error("cannot restrict " + path + ": " + std::strerror(saved));
}

}  // namespace pelk::vum::dak::platform
