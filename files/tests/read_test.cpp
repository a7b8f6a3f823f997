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

} // namespace
