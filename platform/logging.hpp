// The service log: named process-wide loggers, a size-rotating file handler
// that writes the bare message, and a process-wide default handler that writes
// every message of every logger once more in its own layout.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelk::vum::dak::platform {

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void emit(const std::string& loggerName, const std::string& message) = 0;
};

// Appends "message\n" to a file. Before a write that would bring the file to
// maxBytes or beyond it closes the file, shifts the backups (.1 → .2 … .5,
// dropping the oldest), renames the file to .1 and starts a new one.
// maxBytes 0 never rotates.
class RotatingFileHandler : public LogHandler {
public:
    RotatingFileHandler(std::string path, std::uint64_t maxBytes, int backupCount = 5);
    ~RotatingFileHandler() override;
    void emit(const std::string& loggerName, const std::string& message) override;
    const std::string& path() const { return path_; }

private:
    void rotate();
    std::string path_;
    std::uint64_t maxBytes_;
    int backupCount_;
    int fd_ = -1;
    std::mutex mutex_;
};

// Appends one line per message in the default layout
// "YYYY-MM-DD HH:MM:SS,mmm DEBUG <logger>: <message>". It never rotates, and
// when the file it writes has been renamed away (by a rotating handler on the
// same name) or deleted, it reopens the current file of that name, so both
// handlers always write to the same file.
class DefaultFileHandler : public LogHandler {
public:
    explicit DefaultFileHandler(std::string path);
    ~DefaultFileHandler() override;
    void emit(const std::string& loggerName, const std::string& message) override;
    const std::string& path() const { return path_; }

private:
    void reopenIfMoved();
    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
};

class Logger {
public:
    // Every look-up of one name gives the same logger.
    static Logger& get(const std::string& name);

    // Installs the process-wide default handler on path; does nothing when one
    // is installed already. Throws when the file cannot be opened.
    static bool installDefaultHandler(const std::string& path);
    static void removeDefaultHandler();  // for tests

    void addHandler(std::shared_ptr<LogHandler> handler);
    void clearHandlers();  // for tests

    // Every message of the service is logged at debug level: first to the
    // logger's own handlers, then to the default handler.
    void debug(const std::string& message);

    const std::string& name() const { return name_; }

private:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    std::string name_;
    std::mutex mutex_;
    std::mutex emitMutex_;
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// Appends data to fd, retrying on short writes.
void writeAll(int fd, const std::string& data);

}  // namespace pelk::vum::dak::platform
