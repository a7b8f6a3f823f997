// The per-cycle CSV of a run, written as the run goes.
#pragma once

#include "files/outfile.h"

#include <cstdint>
#include <string>

namespace runner {

struct CycleRow {
    uint64_t number;
    std::string start; // ISO 8601
    double durationMs;
    const char *end; // CycleEndName
    bool failed;
    int testErrors; // error lines of the test in the cycle
    int exchanges;
    int failedExchanges;
    const char *tracks[3]; // "ok", "error" or "" (magnetic test only)
};

// The per-cycle CSV: a header row, then one row per cycle, each handed to the system as it is
// written.
class CsvWriter {
  public:
    ~CsvWriter();
    bool open(const std::string &path, std::string *error, const files::Folder *in = nullptr);
    bool isOpen() const { return file_.isOpen(); }
    bool write(const CycleRow &row);
    bool close(std::string *error);

  private:
    files::OutFile file_;
    bool failed_ = false;
};

} // namespace runner
