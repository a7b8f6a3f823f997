// The message log's copy in a file (--log-file): every line of the log handed to a LineLog as it
// is written. A failed write is said in the message log once (which file, why, and from which
// line on the file lacks lines); each later line tries again, and the first one written says so.
// Lines are counted from the start of the program, from 1, and Clear Message does not reset the
// count.
#pragma once

#include "autotest/linelog.h"

#include <cstdint>
#include <string>
#include <string_view>

class LogFileWriter {
  public:
    // file is open; path is the name to show in the log's lines about it.
    LogFileWriter(autotest::LineLog &file, std::string path);
    LogFileWriter(const LogFileWriter &) = delete;
    LogFileWriter &operator=(const LogFileWriter &) = delete;

    // Writes the log's next line. Returns the line the log is to show about the file when its
    // state changed (the first failed write, the first write that works again), else "".
    std::string write(std::string_view utf8);
    // True from a failed write until a write works again.
    bool failing() const { return missingFrom_ != 0; }

  private:
    autotest::LineLog &file_;
    std::string path_;
    uint64_t lines_ = 0;       // lines handed over so far
    uint64_t missingFrom_ = 0; // the first line the file lacks; 0 while it has them all
};
