// A log file of lines, each behind its local time in ISO 8601 with milliseconds
// ("2026-12-16T07:40:12.345+01:00 "), appended and handed to the system line by line (one write
// per line, no buffering in the process), so a crash loses no line already written. Control
// characters are written as the message log shows them (Control Pictures), so every line stays
// one line of the file. The headless runner's --log and the console's --log-file.
#pragma once

#include "files/outfile.h"

#include <chrono>
#include <string>
#include <string_view>

namespace autotest {

// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM" in the local time zone.
std::string IsoTimestamp(std::chrono::system_clock::time_point time);

class LineLog {
  public:
    LineLog() = default;
    LineLog(const LineLog &) = delete;
    LineLog &operator=(const LineLog &) = delete;

    // Opens path to append to, creating it (mode 0644 less the umask). A symbolic link or
    // anything but a regular file at path is refused. False with a reason in error. in: path's
    // folder held open (files/outfile.h).
    bool open(const std::string &path, std::string *error, const files::Folder *in = nullptr);
    bool isOpen() const { return file_.isOpen(); }
    // Writes one time-stamped line; false once a write has failed (the reason in lastError()).
    bool write(std::string_view utf8);
    // After a failed write: lets the next write try again (a full disk may have room by then).
    // A line the failure cut off is ended before the next one, so every line still starts with
    // its time stamp.
    void resume() { error_.clear(); }
    const std::string &lastError() const { return error_; }
    void close();

  private:
    files::OutFile file_;
    std::string line_;
    std::string error_;
    bool cutOff_ = false; // a failed write left part of a line in the file
};

} // namespace autotest
