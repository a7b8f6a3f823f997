// What the log and the reports refuse to write to on POSIX: a symbolic link planted at the name
// (even one that points nowhere yet), a FIFO, a device, a folder, a name in a folder that does not
// exist; whatever the link points at stays as it was, and a finished report is not renamed over
// any of them.
#include "autotest/outfile.h"
#include "autotest/tracefile.h"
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

using autotest::OutFile;
using qmtest::ScratchDir;

TEST(OutFilePosix, RefusesLinksAndWhatIsNoRegularFile) {
    ScratchDir dir;
    const std::string target = dir.write("target", "precious\n");
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char *reason;
    } cases[] = {
        {dir.file("link"), "a symbolic link, refused"},
        {dir.file("dangling"), nullptr},
        {dir.file("fifo"), nullptr}, // no reader: ENXIO from the open that does not wait
        {dir.path(), nullptr},
        {dir.file("no/such/file"), nullptr},
    };
    for (const auto mode :
         {OutFile::Mode::Append, OutFile::Mode::Truncate, OutFile::Mode::CreateNew}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.path + " mode " + std::to_string(int(mode)));
            OutFile file;
            std::string error;
            EXPECT_FALSE(file.open(c.path, mode, &error));
            EXPECT_FALSE(file.isOpen());
            EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
            if (c.reason != nullptr && mode != OutFile::Mode::CreateNew) {
                EXPECT_EQ(error, c.path + ": " + c.reason);
            }
        }
    }
    EXPECT_EQ(ScratchDir::read(target), "precious\n");
    EXPECT_NE(access(dir.file("nowhere").c_str(), F_OK), 0);
}

TEST(OutFilePosix, ARenameReplacesARegularFileAloneAndLeavesTheRestAsTheyWere) {
    ScratchDir dir;
    const std::string target = dir.write("target", "precious\n");
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // A device node as /dev has them (the null device), where the system lets us make one.
    const bool device = mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    struct Case {
        std::string path;
        const char *reason; // nullptr: taken
    };
    std::vector<Case> cases = {
        {dir.write("regular", "old"), nullptr},
        {dir.file("absent"), nullptr},
        {dir.file("link"), "a symbolic link, refused"},
        {dir.file("dangling"), "a symbolic link, refused"},
        {dir.file("fifo"), "not a regular file"},
        {dir.path(), "not a regular file"},
    };
    if (device)
        cases.push_back({dir.file("null"), "not a regular file"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        struct stat before {};
        const bool there = lstat(c.path.c_str(), &before) == 0;
        std::string error;
        EXPECT_EQ(autotest::RegularOrAbsent(c.path, &error), c.reason == nullptr);
        const std::string temp = dir.write("report.tmp", "new");
        EXPECT_EQ(autotest::RenameReplacing(temp, c.path, &error), c.reason == nullptr);
        if (c.reason == nullptr) {
            EXPECT_EQ(ScratchDir::read(c.path), "new");
            continue;
        }
        EXPECT_EQ(error, c.path + ": " + c.reason);
        EXPECT_EQ(ScratchDir::read(temp), "new");
        struct stat after {};
        ASSERT_TRUE(there);
        ASSERT_EQ(lstat(c.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    EXPECT_EQ(ScratchDir::read(target), "precious\n");
}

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
    auto trace = autotest::OpenTraceFile(path, 100000, &error);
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
    EXPECT_FALSE(autotest::OpenTraceFile(dir.file("link.trace"), 100000, &error));
    EXPECT_EQ(error, dir.file("link.trace") + ": a symbolic link, refused");
    EXPECT_EQ(ScratchDir::read(target), "precious\n");
}

} // namespace
