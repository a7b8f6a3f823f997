// The control socket's name appears only once it is served: a client that connects the moment the
// name is there is taken. The opening is run in a child under ptrace and held still right after
// the call that puts the socket at its name, so the check does not depend on timing.
#include "sim/control_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool IsRename(unsigned long long nr) {
#ifdef SYS_rename
    if (nr == SYS_rename)
        return true;
#endif
    return nr == SYS_renameat || nr == SYS_renameat2;
}

bool Connects(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

TEST(ControlServer, TakesAClientTheMomentItsNameAppears) {
    char dir[] = "/tmp/qm-control-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/control";

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(77);
        ::raise(SIGSTOP);
        qsim::ControlServer server;
        const bool opened = server.open(path, std::chrono::milliseconds(5000), 1024).empty();
        server.close();
        ::_exit(opened ? 0 : 1);
    }

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        ::rmdir(dir);
        GTEST_SKIP() << "ptrace is not allowed here";
    }
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                 reinterpret_cast<void *>(uintptr_t(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL))),
        0);
    bool inRename = false, renamed = false, connected = false;
    ASSERT_EQ(::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr), 0);
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int signal = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ASSERT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info),
                               &info),
                      0);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                inRename = IsRename(info.entry.nr);
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inRename) {
                inRename = false;
                // The socket is at its name and the server has not run a step further.
                if (info.exit.rval == 0 && !renamed) {
                    renamed = true;
                    connected = Connects(path);
                }
            }
        } else {
            signal = WSTOPSIG(status);
        }
        ASSERT_EQ(
            ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(uintptr_t(signal))), 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(renamed) << "the socket was never moved to its name";
    EXPECT_TRUE(connected) << "a client that connected as the name appeared was refused";
    ::unlink(path.c_str());
    ::rmdir(dir);
}

} // namespace
