/*
 * Appends text to a log file, each entry behind its local time with milliseconds and UTC offset.
 * Opening forgets an earlier error and an earlier cut; a write is refused while an error is
 * remembered. A write that stopped partway is remembered too, so that the next one begins on a
 * fresh line.
 */
#include "autotest/linelog.h"

#include "protocol/logtext.h"

#include <cstdio>
#include <ctime>

namespace autotest {

namespace {

// The calendar fields of seconds in UTC, for a moment the system's local time cannot take (the
// Windows C library's stops at 1970).
std::tm UtcFields(std::time_t seconds) {
    using namespace std::chrono;
    const sys_seconds moment{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{moment - day};
    std::tm fields{};
    fields.tm_year = int(date.year()) - 1900;
    fields.tm_mon = int(unsigned(date.month())) - 1;
    fields.tm_mday = int(unsigned(date.day()));
    fields.tm_hour = int(time.hours().count());
    fields.tm_min = int(time.minutes().count());
    fields.tm_sec = int(time.seconds().count());
    return fields;
}

} // namespace

std::string IsoTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    int millis = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so a moment before 1970 can leave a negative remainder:
    // -1500 ms gives -1 s and -500 ms, turned here into -2 s and 500 ms.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm local{};
    long offsetSeconds = 0;
    if (!files::LocalTime(seconds, &local, &offsetSeconds)) {
        local = UtcFields(seconds);
        offsetSeconds = 0;
    }
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // The sign is printed apart from the digits, or both fields would carry a minus: -12600 s is
    // -210 minutes, written "-03:30".
    const long offset = offsetSeconds / 60;
    const long absOffset = offset < 0 ? -offset : offset;
    char text[80];
    std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, millis, offset < 0 ? '-' : '+',
                  absOffset / 60, absOffset % 60);
    return text;
}

bool LineLog::open(const std::string &path, std::string *error, const files::Folder *in) {
    error_.clear();
    cutOff_ = false;
    return file_.open(path, files::OutFile::Mode::Append, error, false, in);
}

bool LineLog::write(std::string_view utf8) {
    if (!file_.isOpen() || !error_.empty())
        return false;
    const size_t lineBreak = cutOff_ ? 1 : 0;
    line_.assign(lineBreak, '\n');
    line_ += IsoTimestamp(std::chrono::system_clock::now());
    line_ += ' ';
    logtext::AppendShownText(line_, utf8);
    line_ += '\n';
    // After a failure, only the leading break written means the cut line is now ended; nothing
    // written leaves the flag as it was.
    size_t written = 0;
    const bool ok = file_.write(line_, &error_, &written);
    if (ok)
        cutOff_ = false;
    else if (written > 0)
        cutOff_ = written > lineBreak;
    return ok;
}

void LineLog::close() {
    file_.close();
}

} // namespace autotest
