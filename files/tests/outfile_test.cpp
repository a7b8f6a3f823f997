// The files the line log and the reports write: what each way of opening does to a file that is
// there and to a name that is free, and the rename that puts a report in place.
#include "files/outfile.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using files::OutFile;
using qmtest::ScratchDir;

TEST(OutFile, EachModeOnAFileThereAndOnAFreeName) {
    const struct {
        OutFile::Mode mode;
        const char *name;
        bool opensExisting;
        const char *afterWrite; // the existing file's contents after writing "new"
    } cases[] = {
        {OutFile::Mode::Append, "append", true, "old\nnew"},
        {OutFile::Mode::Truncate, "truncate", true, "new"},
        {OutFile::Mode::CreateNew, "create-new", false, "old\n"},
    };
    ScratchDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string there = dir.write(std::string(c.name) + ".there", "old\n");
        OutFile file;
        std::string error;
        EXPECT_EQ(file.open(there, c.mode, &error), c.opensExisting) << error;
        EXPECT_EQ(file.isOpen(), c.opensExisting);
        if (c.opensExisting) {
            EXPECT_TRUE(file.write("new", &error)) << error;
            EXPECT_TRUE(file.close(&error)) << error;
        } else {
            EXPECT_EQ(error.rfind(there + ": ", 0), 0u) << error;
            EXPECT_FALSE(file.write("new", &error));
        }
        EXPECT_EQ(ScratchDir::read(there), c.afterWrite);

        const std::string fresh = dir.file(std::string(c.name) + ".fresh");
        ASSERT_TRUE(file.open(fresh, c.mode, &error)) << error;
        EXPECT_TRUE(file.write(std::string(100000, 'x'), &error)) << error;
        file.close();
        EXPECT_EQ(ScratchDir::read(fresh), std::string(100000, 'x'));
    }
}

TEST(OutFile, RenameReplacesAFileThere) {
    ScratchDir dir;
    const std::string report = dir.write("report.json", "old");
    const std::string temp = dir.write("report.json.tmp", "new");
    std::string error;
    ASSERT_TRUE(files::RenameReplacing(temp, report, &error)) << error;
    EXPECT_EQ(ScratchDir::read(report), "new");

    EXPECT_FALSE(files::RenameReplacing(temp, report, &error));
    EXPECT_EQ(error.rfind(report + ": ", 0), 0u) << error;
    EXPECT_EQ(ScratchDir::read(report), "new");
}

} // namespace
