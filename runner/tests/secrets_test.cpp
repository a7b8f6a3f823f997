// Secrets from files: a rack file's set_file values, read as --set-file reads them.
#include "runner/options/rack_file.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

#ifndef _WIN32
// A secret's value from a file beside the rack file, taken as --set-file takes it: this user's
// own and closed to others, else refused with the place of the sequence it is for.
TEST(Rack, SetFileValuesComeFromPrivateFilesBesideTheRack) {
    const qmtest::ScratchDir dir;
    const std::string secret = dir.write("pin", "4711\n");
    const std::string text = "[[reader]]\nid = \"a\"\nport = \"/dev/ttyUSB0\"\n"
                             "sequence = \"s.toml\"\nset_file = { pin = \"pin\" }\n";
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "others may read it" : "private");
        ASSERT_EQ(chmod(secret.c_str(), open ? 0644 : 0600), 0);
        runner::Rack rack;
        std::string error;
        EXPECT_EQ(runner::ParseRack(text, dir.file("rack.toml"), &rack, &error), !open) << error;
        if (open)
            EXPECT_NE(error.find(secret + ": its group or others may read it"), std::string::npos)
                << error;
        else
            EXPECT_EQ(rack.readers[0].options.sets.at("pin"), "4711");
    }
}
#endif

} // namespace
