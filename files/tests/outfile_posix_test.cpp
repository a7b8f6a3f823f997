// What the log and the reports refuse to write to on POSIX: a symbolic link planted at the name
// (even one that points nowhere yet), a FIFO, a device, a folder, a name in a folder that does not
// exist; whatever the link points at stays as it was, and a finished report is not renamed over
// any of them.
#include "files/outfile.h"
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

using files::OutFile;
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
        EXPECT_EQ(files::RegularOrAbsent(c.path, &error), c.reason == nullptr);
        const std::string temp = dir.write("report.tmp", "new");
        EXPECT_EQ(files::RenameReplacing(temp, c.path, &error), c.reason == nullptr);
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

} // namespace
