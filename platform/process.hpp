// Child processes and process information: start from an argument vector with
// no shell and only the three standard streams, a reaper that collects the
// exit status of every child within moments of its exit, signals that reach
// the child itself (through a pidfd where the kernel has them) and never a
// reaped id, and the process tree read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/record.hpp"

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

namespace detail {
struct ChildState;
}

// The system gives no way to take a child's sockets; what says why.
class SocketsOutOfReach : public Error {
public:
    using Error::Error;
};

// A process that is not our child (a descendant of one), held by a pidfd
// where the kernel has them, so that a signal reaches that very process even
// once its id has been given to another one.
class ProcessRef {
public:
    ProcessRef(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ProcessRef();
    ProcessRef(ProcessRef&& other) noexcept;
    ProcessRef& operator=(ProcessRef&& other) noexcept;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;

    pid_t pid() const { return pid_; }
    // Sends sig: false when the process has ended meanwhile, Error when the
    // system refuses the signal.
    bool signal(int sig);
    // Whether the process has not ended yet (a process that has ended and
    // waits for its parent counts as ended).
    bool running() const;

private:
    pid_t pid_;
    int pidfd_;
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
    // The order of the starts: a child started later has a larger one.
    std::uint64_t startOrder() const { return startOrder_; }

    // Never blocks. While the child runs: no value. Once it has exited the
    // first poll collects its status and every poll returns it: the exit code,
    // or minus the signal number that ended it. Safe from several threads.
    std::optional<int> poll();
    // Blocks until the child has exited and returns as poll() does. The wait
    // sleeps until the reaper has collected the child: nothing wakes it
    // meanwhile.
    int wait();
    // Waits at most `limit` for the child to exit, asleep as wait() is; its
    // status as poll() gives it, or no value when it still runs.
    std::optional<int> waitFor(std::chrono::milliseconds limit);
    // Runs callback once, after the child's exit status has been collected,
    // always in the kit's reaper thread and never in the caller's: a caller
    // may register under a lock that the callback takes. A child whose exit
    // was told already has the callback run at the reaper's next pass. It
    // runs outside every lock of the handle (so it may take locks under
    // which others poll the child), and it must be quick: the reaper
    // collects the other children after it.
    void onExit(std::function<void()> callback);
    // True once the exit status has been collected. The kit's reaper collects
    // it within moments of the child's exit, whoever holds the handle.
    bool collected();

    // Sends sig to the child while its status has not been collected; a
    // reaped id, which the system may have given to another process, is never
    // signalled. Returns whether the signal was sent.
    bool signal(int sig);
    void kill();  // SIGKILL

    // The processes below the child (children, grandchildren, ...) as they are
    // now, breadth first, each held as a ProcessRef. They are listed while the
    // child's status is held uncollected, so the child's id is still the
    // child's: throws Error once the status has been collected.
    std::vector<ProcessRef> descendants();
    // Sends sig to every descendant in the order listed, then to the child.
    // False, with nothing signalled, when the child's status was collected
    // already; Error when the system refuses a signal (the rest still get it).
    bool signalTree(int sig);
    // Ends each TCP connection the child holds as if its peer had closed it:
    // a read that blocks there returns at the end of the stream, and the
    // peer sees the connection end. Its own sockets are taken through its
    // pidfd while its status is held uncollected; other kinds of socket are
    // left alone. Returns how many it ended: 0 once the child has ended;
    // throws SocketsOutOfReach where the system gives no way to reach them
    // (no pidfds, or pidfd_getfd refused: a container's seccomp profile,
    // Yama's ptrace_scope, a kernel before 5.6), Error for other failures.
    int endConnections();
    // Whether the child itself holds an established TCP connection to
    // address:port (an IPv4 or IPv6 address in its numeric text form; an
    // IPv4 one is found in its IPv6-mapped form too), as the kernel's tables
    // of the child's network namespace show its sockets: false once it has
    // ended; none where address is no numeric address or where the child's
    // descriptors or those tables cannot be read. Read while its status is
    // held uncollected, so the id is the child's.
    std::optional<bool> connectedTo(const std::string& address, int port);
    // Why this process may not take the descriptors of its children (what
    // endConnections needs), tried on a child that only sleeps; none where it
    // may.
    static std::optional<std::string> descriptorsOutOfReach();

    // Pipe ends for Redirect::Pipe (-1 otherwise); owned by the handle.
    int stdinFd() const { return stdin_; }
    int stdoutFd() const { return stdout_; }
    int stderrFd() const { return stderr_; }
    void closeStdin();

private:
    ChildProcess() = default;
    // Shared with the reaper, which keeps it until the status is collected:
    // a child whose handle is dropped while it runs is still collected.
    std::shared_ptr<detail::ChildState> state_;
    pid_t pid_ = -1;
    std::uint64_t startOrder_ = 0;
    std::vector<std::string> args_;
    std::mutex pipesMutex_;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

// Runs a fixed command line through /bin/sh in cwd and waits; returns its exit
// status as poll() does. Throws when the shell cannot be started.
int runShell(const std::string& commandLine, const std::string& cwd = {});
// Runs a fixed command line through /bin/sh and returns all that it wrote to
// its standard output, once it has ended. Throws when the shell cannot be
// started.
std::string shellOutput(const std::string& commandLine);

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
