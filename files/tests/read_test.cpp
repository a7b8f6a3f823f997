// The one careful reader of the programs' input files: each refusal with its fault and the text
// the programs show, and the bound kept to the byte.
#include "files/read.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using files::ReadFault;
using qmtest::ScratchDir;

TEST(ReadRegularFile, ReadsToTheBoundAndRefusesWhatIsNoRegularFileOrLarger) {
    ScratchDir dir;
    const std::string fits = dir.write("fits", std::string(10, 'x'));
    const std::string empty = dir.write("empty", "");
    const std::string larger = dir.write("larger", std::string(11, 'x'));
#ifndef _WIN32
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(fits.c_str(), link.c_str()), 0);
    const std::string fifo = dir.file("fifo"); // no writer: an open that waited would hang here
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
    struct Case {
        std::string path;
        ReadFault fault;
        std::string reason; // the start of the text shown after "path: "
    } cases[] = {
        {fits, ReadFault::None, ""},
        {empty, ReadFault::None, ""},
        {larger, ReadFault::TooLarge, "too large (more than 10 bytes)"},
        {dir.file("missing"), ReadFault::Open, "cannot open: "},
        {dir.path(), ReadFault::NotRegular, "not a regular file"},
#ifndef _WIN32
        {link, ReadFault::Link, "a symbolic link, not followed"},
        {fifo, ReadFault::NotRegular, "not a regular file"},
        {"/dev/zero", ReadFault::NotRegular, "not a regular file"},
#endif
#ifdef __linux__
        // A size of 0 that holds more: the bound is kept by what is read, not by what fstat says.
        {"/proc/self/status", ReadFault::TooLarge, "too large (more than 10 bytes)"},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string contents = "before";
        files::ReadFailure failure;
        const bool read = files::ReadRegularFile(c.path, 10, &contents, &failure);
        EXPECT_EQ(read, c.fault == ReadFault::None);
        EXPECT_EQ(failure.fault, c.fault);
        EXPECT_EQ(failure.reason.substr(0, c.reason.size()), c.reason) << failure.reason;
        if (c.fault == ReadFault::Open) {
            EXPECT_GT(failure.reason.size(), c.reason.size()) << "the system's reason follows";
        }
        if (read) {
            EXPECT_EQ(contents, ScratchDir::read(c.path));
        } else {
            EXPECT_EQ(contents, "before") << "left as it was";
        }
    }
}

#ifndef _WIN32
// A secret's file: this user's own and closed to its group and others, looked at on the file
// opened; every other refusal as for any file.
TEST(ReadSecretFile, TakesOnlyAFileOfThisUserClosedToOthers) {
    ScratchDir dir;
    struct Case {
        mode_t mode;
        uid_t owner; // 0: this user
        ReadFault fault;
    } cases[] = {
        {0600, 0, ReadFault::None},       {0400, 0, ReadFault::None},
        {0640, 0, ReadFault::NotPrivate}, {0604, 0, ReadFault::NotPrivate},
        {0620, 0, ReadFault::NotPrivate}, {0600, 65534, ReadFault::NotOwn},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " of " + std::to_string(c.owner));
        const std::string path = dir.write("secret", "4711\n");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.owner != 0) {
            if (geteuid() != 0)
                continue; // only root gives a file away
            ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        }
        std::string contents;
        files::ReadFailure failure;
        EXPECT_EQ(files::ReadSecretFile(path, 64, &contents, &failure), c.fault == ReadFault::None);
        EXPECT_EQ(failure.fault, c.fault) << failure.reason;
        EXPECT_EQ(contents, c.fault == ReadFault::None ? "4711\n" : "");
        unlink(path.c_str());
    }
}
#endif

} // namespace
