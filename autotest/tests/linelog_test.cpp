// The time-stamped log file: lines appended one by one with their time stamp and control
// characters shown as symbols; a planted link or anything but a regular file refused.
#include "linelog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class LineLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/linelog_test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
};

TEST_F(LineLogTest, AppendsStampedLinesWithControlCharactersShown) {
    const std::string path = dir + "/a.log";
    { std::ofstream(path) << "kept\n"; }
    autotest::LineLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, &error)) << error;
    EXPECT_TRUE(log.write("...Test RF 【Read】-----------No.1 : OK!"));
    EXPECT_TRUE(log.write(std::string("a\x01\x7F\nb", 5)));
    EXPECT_TRUE(log.write(""));
    log.close();

    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "kept");
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    for (const char *expected : {"...Test RF 【Read】-----------No.1 : OK!", "a␁␡␊b", ""}) {
        ASSERT_TRUE(std::getline(in, line));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
        EXPECT_EQ(line.substr(size_t(m.length())), expected);
    }
    EXPECT_FALSE(std::getline(in, line));
}

TEST_F(LineLogTest, RefusesLinksAndWhatIsNoRegularFile) {
    const std::string target = dir + "/target";
    { std::ofstream(target) << ""; }
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (const std::string &path : {dir + "/link", dir + "/fifo", dir, dir + "/no/such/file"}) {
        SCOPED_TRACE(path);
        autotest::LineLog log;
        std::string error;
        EXPECT_FALSE(log.open(path, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(log.isOpen());
        EXPECT_FALSE(log.write("x"));
    }
}

} // namespace
