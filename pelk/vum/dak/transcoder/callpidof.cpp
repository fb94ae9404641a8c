/*
 * Gets the ids of ffmpeg processes by letting pidof append to a text file, then splitting that
 * file's last line into a JSON array of strings.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pelk/vum/dak/transcoder/transcoder.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::transcoder {

using platform::Error;

// A failed pidof step is only logged and the file is read regardless; the call throws when the
// file cannot be read or has no line.
Json callpidof(const Json& fileName, Logger& logger) {
    std::string path = platform::textOf(fileName) + ".txt";

    // The file only grows: one line per call that finds an ffmpeg process.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        platform::guard(logger, "ERRO: Run Pidof", [&] {
            platform::StartOptions o;
            o.args = {"pidof", "ffmpeg"};
            o.out = platform::Redirect::file(path, true);
            platform::ChildProcess::start(o)->wait();
        });
    }

    std::string lastLine;
    bool read = platform::guard(logger, "ERRO: Open File PIDs", [&] {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Error("cannot open " + path);
        std::string line;
        bool any = false;
        while (std::getline(in, line)) {
            lastLine = line;
            any = true;
        }
        if (in.bad()) throw Error("cannot read " + path);
        // The flag tells a file without lines from one whose last line is blank, since lastLine is
        // empty in both cases.
        if (!any) throw Error(path + " holds no line");
    });
    if (!read) throw Error("no ffmpeg process ids in " + path);

    // Every blank ends one id: two blanks in a row give an empty one.
    Json ids = Json::array();
    std::size_t start = 0;
    for (std::size_t blank; (blank = lastLine.find(' ', start)) != std::string::npos; start = blank + 1)
        ids.push_back(lastLine.substr(start, blank - start));
    // Adds what follows the last blank: for "812 640" the loop adds "812" and leaves start at 4,
    // so "640" is added here.
    ids.push_back(lastLine.substr(start));
    logger.debug(platform::textForm(ids));
    return ids;
}

}  // namespace pelk::vum::dak::transcoder
