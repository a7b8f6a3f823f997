/*
 * Passes each log line to the file and turns a run of failed writes into two messages, one when it
 * starts and one when it ends. Lines count from 1, so missingFrom_ can use 0 for "none missing".
 */
#include "console/logfilewriter.h"

#include <chrono>
#include <utility>

LogFileWriter::LogFileWriter(autotest::LineLog &file, std::string path)
    : file_(file), path_(std::move(path)) {}

std::string LogFileWriter::write(std::string_view utf8) {
    const uint64_t line = ++lines_;
    if (failing())
        file_.resume();
    const bool written = file_.write(utf8);
    if (written == !failing())
        return {};
    if (written) {
        const uint64_t first = std::exchange(missingFrom_, 0);
        return "Log file " + path_ + ": written again from line " + std::to_string(line) +
               " on; it lacks lines " + std::to_string(first) + " to " + std::to_string(line - 1);
    }
    missingFrom_ = line;
    return "Log file " + path_ + ": write failed (" + file_.lastError() +
           "); it lacks the lines from line " + std::to_string(line) + " (" +
           autotest::IsoTimestamp(std::chrono::system_clock::now()) +
           ") on; trying again at each new line";
}
