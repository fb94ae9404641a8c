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
    // Never throws: a line that cannot be written is dropped.
    virtual void emit(const std::string& loggerName, const std::string& message) = 0;
};

// One log file held open for appending. When the file of that name has been
// removed or renamed away (by a rotation, an outside log rotation or an
// operator), the next write reopens the current file of the name, so every
// handler on one name writes to the same file.
class LogFile {
public:
    // Throws Error when the file cannot be opened.
    explicit LogFile(std::string path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    // Appends data to the current file of the name; never throws. Data that
    // cannot be written (no file can be opened) is dropped.
    void append(const std::string& data);
    void close();
    const std::string& path() const { return path_; }

private:
    void reopenIfMoved();
    std::string path_;
    int fd_ = -1;
};

// Appends "message\n" to a file. Before a write that would bring the file to
// maxBytes or beyond it closes the file, shifts the backups (.1 → .2 … .5,
// dropping the oldest), renames the file to .1 and starts a new one.
// maxBytes 0 never rotates.
class RotatingFileHandler : public LogHandler {
public:
    RotatingFileHandler(std::string path, std::uint64_t maxBytes, int backupCount = 5);
    void emit(const std::string& loggerName, const std::string& message) override;
    const std::string& path() const { return file_.path(); }

private:
    void rotate();
    LogFile file_;
    std::uint64_t maxBytes_;
    int backupCount_;
    std::mutex mutex_;
};

// Appends one line per message in the default layout
// "YYYY-MM-DD HH:MM:SS,mmm DEBUG <logger>: <message>". It never rotates; it
// follows the current file of its name as LogFile does.
class DefaultFileHandler : public LogHandler {
public:
    explicit DefaultFileHandler(std::string path);
    void emit(const std::string& loggerName, const std::string& message) override;
    const std::string& path() const { return file_.path(); }

private:
    LogFile file_;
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
    // logger's own handlers, then to the default handler. Never throws into
    // its caller.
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
