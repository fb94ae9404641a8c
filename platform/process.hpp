// Child processes and process information: start from an argument vector with
// no shell, non-blocking poll that collects the exit status once, kill that
// never signals a reaped id, and the process tree read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelk::vum::dak::platform {

struct Redirect {
    enum class Kind { Inherit, Null, File, Pipe };
    Kind kind = Kind::Inherit;
    std::string path;    // Kind::File
    bool append = true;  // Kind::File: append or truncate

    static Redirect inherit() { return {}; }
    static Redirect null() { return {Kind::Null, {}, true}; }
    static Redirect file(std::string p, bool append = true) { return {Kind::File, std::move(p), append}; }
    static Redirect pipe() { return {Kind::Pipe, {}, true}; }
};

struct StartOptions {
    std::vector<std::string> args;                         // program first; looked up on PATH when it has no "/"
    std::string cwd;                                       // empty: the caller's working directory
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our environment
    Redirect in = Redirect::inherit();
    Redirect out = Redirect::inherit();
    Redirect err = Redirect::inherit();
    bool errToOut = false;
};

class ChildProcess {
public:
    // Starts the child; throws Error when it cannot be started, including a
    // program that cannot be executed: a failed start never yields a pid.
    static std::shared_ptr<ChildProcess> start(const StartOptions& options);
    static std::shared_ptr<ChildProcess> start(const std::vector<std::string>& args);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::vector<std::string>& args() const { return args_; }

    // Never blocks. While the child runs: no value. Once it has exited the
    // first poll collects its status and every poll returns it: the exit code,
    // or minus the signal number that ended it. Safe from several threads.
    std::optional<int> poll();
    // Blocks until the child has exited and returns as poll() does.
    int wait();
    // Waits at most `limit` for the child to exit; its status as poll() gives
    // it, or no value when it still runs.
    std::optional<int> waitFor(std::chrono::milliseconds limit);
    // True once the exit status has been collected.
    bool collected();

    // Sends sig to the child while its status has not been collected; a
    // reaped id, which the system may have given to another process, is never
    // signalled. Returns whether the signal was sent.
    bool signal(int sig);
    void kill();  // SIGKILL

    // Pipe ends for Redirect::Pipe (-1 otherwise); owned by the handle.
    int stdinFd() const { return stdin_; }
    int stdoutFd() const { return stdout_; }
    int stderrFd() const { return stderr_; }
    void closeStdin();

private:
    ChildProcess() = default;
    bool reapLocked(int options);
    pid_t pid_ = -1;
    std::vector<std::string> args_;
    std::mutex mutex_;
    std::optional<int> status_;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

// Runs a fixed command line through /bin/sh in cwd and waits; returns its exit
// status as poll() does. Throws when the shell cannot be started.
int runShell(const std::string& commandLine, const std::string& cwd = {});

// Process information from /proc.
bool processExists(pid_t pid);
// Every process below pid in the tree (children, grandchildren, …), breadth
// first. Throws when pid does not exist.
std::vector<pid_t> descendants(pid_t pid);
// Sends sig; throws when the process no longer exists or refuses it.
void sendSignal(pid_t pid, int sig);
// Memory, in bytes, that processes can be given without swapping.
long long availableMemory();
// Full command line of a process (arguments joined by blanks), empty if gone.
std::string commandLineOf(pid_t pid);

}  // namespace pelk::vum::dak::platform
