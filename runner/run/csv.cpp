// The reports' files: the CSV written row by row as the run goes (a report is put in place whole
// by files/atomic.h).
#include "runner/run/csv.h"
#include "files/outfile.h"

#include <cstdio>

namespace runner {

// Formats each cycle as one comma-separated line behind a fixed header; a failed header or row
// sticks in failed_, so write() keeps returning false and close() reports the loss even when later
// rows succeed.
CsvWriter::~CsvWriter() {
    close(nullptr);
}

bool CsvWriter::open(const std::string &path, std::string *error, const files::Folder *in) {
    if (!file_.open(path, files::OutFile::Mode::Truncate, error, false, in))
        return false;
    failed_ = !file_.write("cycle,start,duration_ms,end,failed,test_errors,exchanges,"
                           "failed_exchanges,track1,track2,track3\n",
                           error);
    return !failed_;
}

bool CsvWriter::write(const CycleRow &row) {
    if (!file_.isOpen())
        return false;
    char line[512];
    const int n =
        std::snprintf(line, sizeof line, "%llu,%s,%.3f,%s,%d,%d,%d,%d,%s,%s,%s\n",
                      static_cast<unsigned long long>(row.number), row.start.c_str(),
                      row.durationMs, row.end, row.failed ? 1 : 0, row.testErrors, row.exchanges,
                      row.failedExchanges, row.tracks[0], row.tracks[1], row.tracks[2]);
    // snprintf returns the length the whole row needs, so 512 or more means it was cut: such a row
    // is left out entirely instead of being written without its newline.
    if (n < 0 || size_t(n) >= sizeof line || !file_.write({line, size_t(n)}, nullptr))
        failed_ = true;
    return !failed_;
}

bool CsvWriter::close(std::string *error) {
    if (!file_.isOpen())
        return true;
    // file_.close() stands first in the condition so that it runs even when an earlier write has
    // already failed.
    const bool ok = file_.close() && !failed_;
    if (!ok && error)
        *error = "the CSV file could not be written completely";
    return ok;
}

} // namespace runner
