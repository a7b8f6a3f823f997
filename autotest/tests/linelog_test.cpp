// The time-stamped log file: lines appended one by one with their time stamp and control
// characters shown as symbols.
#include "autotest/linelog.h"
#include "testing/scratch_dir.h"
#ifndef _WIN32
#include "testing/file_size_limit.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono;

// The wall-clock time a stamp shows, less the offset it shows, is the moment it was made for:
// whatever the machine's time zone and whether summer time is on.
TEST(IsoTimestamp, LocalTimeLessItsOffsetIsTheMoment) {
    const sys_time<milliseconds> moments[] = {
        sys_days{2026y / January / 15} + 12h + 250ms,
        sys_days{2026y / July / 15} + 23h + 59min + 59s + 999ms,
        sys_days{2026y / March / 29} + 1h + 30min, // summer time starts in Europe
        sys_time<milliseconds>{-1ms},              // before 1970: the milliseconds stay positive
    };
    for (const auto moment : moments) {
        const std::string stamp = autotest::IsoTimestamp(moment);
        SCOPED_TRACE(stamp);
        int y, mo, d, h, mi, s, ms, oh, om;
        char sign;
        ASSERT_EQ(std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d", &y, &mo, &d,
                              &h, &mi, &s, &ms, &sign, &oh, &om),
                  10);
        ASSERT_EQ(stamp.size(), 29u);
        ASSERT_TRUE(sign == '+' || sign == '-');
        const auto wall =
            sys_days{year(y) / mo / d} + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
        const minutes offset = (sign == '-' ? -1 : 1) * (hours(oh) + minutes(om));
        EXPECT_EQ(wall - offset, moment);
    }
}

TEST(LineLog, AppendsStampedLinesWithControlCharactersShown) {
    qmtest::ScratchDir dir;
    const std::string path = dir.write("a.log", "kept\n");
    autotest::LineLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, &error)) << error;
    EXPECT_TRUE(log.write("...Test RF 【Read】-----------No.1 : OK!"));
    EXPECT_TRUE(log.write(std::string("a\x01\x7F\nb", 5)));
    EXPECT_TRUE(log.write("port /dev/x\xC2\x9B"
                          "2J\xC2\x9D"
                          "0;t\x07\x9B\xC2\xA0"));
    EXPECT_TRUE(log.write(""));
    log.close();
    EXPECT_FALSE(log.write("after close"));

    std::istringstream in(dir.read(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "kept");
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    for (const char *expected : {"...Test RF 【Read】-----------No.1 : OK!", "a␁␡␊b",
                                 "port /dev/x\\u009B2J\\u009D0;t␇\\x9B\xC2\xA0", ""}) {
        ASSERT_TRUE(std::getline(in, line));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
        EXPECT_EQ(line.substr(size_t(m.length())), expected);
    }
    EXPECT_FALSE(std::getline(in, line));
}

#ifndef _WIN32
// A write that fails (here past the file size limit, as on a full disk) fails every later one
// until resume(); then writing goes on, and the line the failure cut off is ended first, so each
// line still starts with its time stamp.
TEST(LineLog, WritesAgainAfterResumeWithTheCutLineEnded) {
    qmtest::ScratchDir dir;
    const std::string path = dir.write("a.log", "kept\n");
    autotest::LineLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, &error)) << error;
    {
        qmtest::FileSizeLimit full(5 + 10); // the line's first ten bytes fit
        ASSERT_TRUE(full.ok());
        EXPECT_FALSE(log.write("cut off"));
        EXPECT_EQ(log.lastError(), std::strerror(EFBIG));
        full.lift();
        EXPECT_FALSE(log.write("not tried")) << "a failure stays until resume()";
    }
    EXPECT_EQ(dir.read(path).size(), 15u);
    log.resume();
    EXPECT_TRUE(log.lastError().empty());
    EXPECT_TRUE(log.write("again"));
    {
        qmtest::FileSizeLimit full(dir.read(path).size()); // nothing fits
        ASSERT_TRUE(full.ok());
        EXPECT_FALSE(log.write("lost whole"));
    }
    log.resume();
    EXPECT_TRUE(log.write("last"));
    log.close();

    std::istringstream in(dir.read(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "kept");
    std::getline(in, line);
    EXPECT_EQ(line.size(), 10u) << line; // the cut line, ended
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    for (const char *expected : {"again", "last"}) {
        ASSERT_TRUE(std::getline(in, line));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
        EXPECT_EQ(line.substr(size_t(m.length())), expected);
    }
    EXPECT_FALSE(std::getline(in, line));
}
#endif

TEST(LineLog, RefusedOpenLeavesNothingToWrite) {
    qmtest::ScratchDir dir;
    autotest::LineLog log;
    std::string error;
    EXPECT_FALSE(log.open(dir.path(), &error));
    EXPECT_EQ(error.rfind(dir.path() + ": ", 0), 0u) << error;
    EXPECT_FALSE(log.isOpen());
    EXPECT_FALSE(log.write("x"));
}

} // namespace
