// Runs a program where pidfd_getfd is refused with EPERM, as a container's
// default seccomp profile, Yama's ptrace_scope 3 or an older kernel refuse
// it, so that the service's way of ending a recorder's connection without it
// can be tested on a machine that allows it. The filter holds for the
// program and for every process it starts.
//   refuse-getfd <program> [arguments...]
//   refuse-getfd --check: exits 0 when this process may take a descriptor
//   of its own child with pidfd_getfd, 1 (and says why) when it may not.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The same number on x86_64 and aarch64 (and every architecture that took
// the common numbering of the newer calls).
constexpr unsigned pidfdGetfdNumber = 438;
constexpr unsigned pidfdOpenNumber = 434;
// x32 programs run on an x86_64 kernel with this bit in their call numbers.
constexpr unsigned x32Bit = 0x40000000;

int refuse() {
    // A call number means something only with its architecture: the filter
    // looks at the number only for the two it knows, and lets the calls of
    // any other through.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~x32Bit),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pidfdGetfdNumber, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without privileges of its own a process may load a filter only once
    // it can no longer gain any through an exec.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        std::perror("refuse-getfd: PR_SET_NO_NEW_PRIVS");
        return -1;
    }
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("refuse-getfd: PR_SET_SECCOMP");
        return -1;
    }
    return 0;
}

// What the service does to a recorder, done to a child that only sleeps:
// its standard input taken through a pidfd.
int check() {
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("refuse-getfd: fork");
        return 2;
    }
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    int result = 0;
    int pidfd = static_cast<int>(::syscall(pidfdOpenNumber, child, 0));
    if (pidfd < 0) {
        std::fprintf(stderr, "refuse-getfd: pidfd_open: %s\n", std::strerror(errno));
        result = 1;
    } else {
        int fd = static_cast<int>(::syscall(pidfdGetfdNumber, pidfd, 0, 0));
        if (fd < 0) {
            std::fprintf(stderr, "refuse-getfd: pidfd_getfd: %s\n", std::strerror(errno));
            result = 1;
        } else {
            ::close(fd);
        }
        ::close(pidfd);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return check();
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: refuse-getfd <program> [arguments...] | refuse-getfd --check\n");
        return 2;
    }
    if (refuse() != 0) return 2;
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "refuse-getfd: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
