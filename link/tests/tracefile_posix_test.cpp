// The wire trace's file on POSIX: a new file of this user's own at its name, whatever another
// user left there; a link at the name is refused.
#include "link/tracefile.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using qmtest::ScratchDir;

// The wire trace of the runner, the console and the driver (one function for the three): a new
// file of this user's own, 0600, in place of what another user made at its name, so that user
// reads nothing of it through the file it holds open or a hard link of its own; a link at the name
// is still refused and what it points at left alone.
TEST(TraceFilePosix, IsANewFileOfItsOwnWhateverAnotherUserLeftAtItsName) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to make";
    ScratchDir dir;
    const std::string path = dir.write("rf.trace", "mine\n");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(link(path.c_str(), dir.file("kept").c_str()), 0);
    const int theirs = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    std::string error;
    auto trace = qlink::OpenTraceFile(path, 100000, &error);
    ASSERT_TRUE(trace) << error;
    ASSERT_TRUE(trace->sink->write("H>R  \"CQ5A0A1A2A3A4A5\"\n", &error)) << error;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ScratchDir::read(path), "H>R  \"CQ5A0A1A2A3A4A5\"\n");
    char held[64] = {};
    EXPECT_EQ(pread(theirs, held, sizeof held, 0), 5);
    EXPECT_STREQ(held, "mine\n");
    close(theirs);
    EXPECT_EQ(ScratchDir::read(dir.file("kept")), "mine\n");
    size_t files = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 2u) << "no temporary file left";

    const std::string target = dir.write("target", "precious\n");
    ASSERT_EQ(symlink(target.c_str(), dir.file("link.trace").c_str()), 0);
    EXPECT_FALSE(qlink::OpenTraceFile(dir.file("link.trace"), 100000, &error));
    EXPECT_EQ(error, dir.file("link.trace") + ": a symbolic link, refused");
    EXPECT_EQ(ScratchDir::read(target), "precious\n");
}

} // namespace
