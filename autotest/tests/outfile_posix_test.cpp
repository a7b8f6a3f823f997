// What the log and the reports refuse to write to on POSIX: a symbolic link planted at the name
// (even one that points nowhere yet), a FIFO, a folder, a name in a folder that does not exist;
// whatever the link points at stays as it was.
#include "outfile.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using autotest::OutFile;
using autotest::testing::ScratchDir;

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

} // namespace
