#include "platform/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/record.hpp"

namespace pelk::vum::dak::platform {

namespace {

int openAppend(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("cannot open log file " + path + ": " + std::strerror(errno));
    return fd;
}

// The loggers, their handlers and the default handler are never destroyed: a
// thread that ends while the process exits still logs its end.
std::mutex& registryMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<LogHandler>& defaultHandler() {
    static auto* handler = new std::shared_ptr<LogHandler>;
    return *handler;
}

}  // namespace

void writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

LogFile::LogFile(std::string path) : path_(std::move(path)) { fd_ = openAppend(path_); }

LogFile::~LogFile() { close(); }

void LogFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LogFile::reopenIfMoved() {
    struct stat onDisk {
    }, open{};
    bool same = fd_ >= 0 && ::stat(path_.c_str(), &onDisk) == 0 && ::fstat(fd_, &open) == 0 &&
                onDisk.st_ino == open.st_ino && onDisk.st_dev == open.st_dev;
    if (same) return;
    close();
    try {
        fd_ = openAppend(path_);
    } catch (const Error&) {
        // The folder went away or cannot be written: there is nowhere to
        // write this line; a later one tries again.
    }
}

void LogFile::append(const std::string& data) {
    reopenIfMoved();
    if (fd_ >= 0) writeAll(fd_, data);
}

RotatingFileHandler::RotatingFileHandler(std::string path, std::uint64_t maxBytes, int backupCount)
    : file_(std::move(path)), maxBytes_(maxBytes), backupCount_(backupCount) {}

void RotatingFileHandler::rotate() {
    file_.close();
    const std::string& path = file_.path();
    for (int i = backupCount_ - 1; i >= 1; --i) {
        std::string from = path + "." + std::to_string(i);
        std::string to = path + "." + std::to_string(i + 1);
        if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), to.c_str());
    }
    if (backupCount_ > 0)
        ::rename(path.c_str(), (path + ".1").c_str());
    else
        ::unlink(path.c_str());
    // The next append opens the new file.
}

void RotatingFileHandler::emit(const std::string&, const std::string& message) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string line = message + "\n";
        if (maxBytes_ > 0) {
            struct stat st {};
            // The file is shared with the default handler, so its size, not
            // our own count of bytes, tells how full it is.
            if (::stat(file_.path().c_str(), &st) == 0 &&
                static_cast<std::uint64_t>(st.st_size) + line.size() >= maxBytes_)
                rotate();
        }
        file_.append(line);
    } catch (...) {
        // Logging never fails its caller.
    }
}

DefaultFileHandler::DefaultFileHandler(std::string path) : file_(std::move(path)) {}

void DefaultFileHandler::emit(const std::string& loggerName, const std::string& message) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = std::chrono::system_clock::now();
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        char msPart[8];
        std::snprintf(msPart, sizeof msPart, ",%03d", static_cast<int>(ms));
        file_.append(std::string(stamp) + msPart + " DEBUG " + loggerName + ": " + message + "\n");
    } catch (...) {
        // Logging never fails its caller.
    }
}

Logger& Logger::get(const std::string& name) {
    static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>>;
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& slot = (*loggers)[name];
    if (!slot) slot.reset(new Logger(name));
    return *slot;
}

bool Logger::installDefaultHandler(const std::string& path) {
    std::lock_guard<std::mutex> lock(registryMutex());
    if (defaultHandler()) return false;
    defaultHandler() = std::make_shared<DefaultFileHandler>(path);
    return true;
}

void Logger::removeDefaultHandler() {
    std::lock_guard<std::mutex> lock(registryMutex());
    defaultHandler().reset();
}

void Logger::addHandler(std::shared_ptr<LogHandler> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::clearHandlers() {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.clear();
}

void Logger::debug(const std::string& message) {
    std::vector<std::shared_ptr<LogHandler>> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers = handlers_;
    }
    std::shared_ptr<LogHandler> root;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        root = defaultHandler();
    }
    // The two copies of one message stay together in the file. A handler
    // that fails (even one from elsewhere) never fails the caller.
    std::lock_guard<std::mutex> emitLock(emitMutex_);
    for (auto& h : handlers) {
        try {
            h->emit(name_, message);
        } catch (...) {
        }
    }
    if (root) {
        try {
            root->emit(name_, message);
        } catch (...) {
        }
    }
}

}  // namespace pelk::vum::dak::platform
