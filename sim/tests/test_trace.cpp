// The trace on standard error: an output nobody reads never makes a line wait, the lines that do
// not fit are counted, and the count is written once the output takes lines again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/trace.h"

namespace {

std::string Drain(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

TEST(Tracer, AnUnreadOutputDropsAndCountsLinesWithoutWaiting) {
    struct Case {
        const char *name;
        bool socket;
    };
    for (const Case c : {Case{"pipe", false}, Case{"socket (a journal)", true}}) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                           : ::pipe2(ends, O_CLOEXEC),
                  0);
        const int writer = c.socket ? ends[0] : ends[1];
        const int other = c.socket ? ends[1] : ends[0];
        ASSERT_EQ(::fcntl(other, F_SETFL, O_NONBLOCK), 0);

        qsim::Tracer tracer;
        ASSERT_EQ(tracer.open(true, "", writer), "");
        const std::string text(200, 'x');
        for (int i = 0; i < 20000; ++i) // 4 MB, far beyond what the output and backlog hold
            tracer.line("H>R", text);
        const uint64_t dropped = tracer.droppedLines();
        EXPECT_GT(dropped, 15000u);
        EXPECT_GE(tracer.waitingFd(), 0) << "lines wait for room";

        std::string out = Drain(other);
        tracer.flush();
        out += Drain(other);
        EXPECT_EQ(tracer.waitingFd(), -1);
        const std::string note = " sim  " + std::to_string(dropped) +
                                 " trace lines dropped: standard error was not read\n";
        ASSERT_GT(out.size(), note.size());
        EXPECT_EQ(out.substr(out.size() - note.size()), note);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20000 - static_cast<long>(dropped) + 1)
            << "every line kept is written whole";

        tracer.line("R>H", "after");
        EXPECT_NE(Drain(other).find(" R>H  after\n"), std::string::npos);
        EXPECT_EQ(tracer.droppedLines(), dropped);
        tracer.close();
        ::close(ends[0]);
        ::close(ends[1]);
    }
}
