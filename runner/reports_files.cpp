// The reports' files: a report put in place whole by a rename, the check at the start that it
// can be, and the CSV written row by row as the run goes.
#include "autotest/outfile.h"
#include "runner/reports.h"

#include <cstdio>

namespace runner {

namespace {

// Creates path's temporary file beside it, with this process's id in its name; a name that is
// there is not taken. False with "path: reason" in error (path, not the temporary file's name).
bool OpenTemporary(const std::string &path, autotest::OutFile &file, std::string *temp,
                   std::string *error, const autotest::Folder *in) {
    *temp = path + ".tmp" + std::to_string(autotest::ProcessId());
    std::string reason;
    if (file.open(*temp, autotest::OutFile::Mode::CreateNew, &reason, false, in))
        return true;
    const std::string prefix = *temp + ": ";
    if (error)
        *error = path + ": no new file can be made in its folder: " +
                 (reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason);
    return false;
}

} // namespace

bool TemporaryFileFits(const std::string &path, std::string *error, const autotest::Folder *in) {
    autotest::OutFile file;
    std::string temp;
    if (!OpenTemporary(path, file, &temp, error, in))
        return false;
    file.close();
    autotest::RemoveFile(temp, in);
    return true;
}

bool WriteFileAtomically(const std::string &path, const std::string &text, std::string *error,
                         const autotest::Folder *in) {
    // Refused before a temporary file is made for it; RenameReplacing looks again.
    if (!autotest::RegularOrAbsent(path, error, in))
        return false;
    autotest::OutFile file;
    std::string temp, reason;
    if (!OpenTemporary(path, file, &temp, error, in))
        return false;
    // The text on the disk before the rename, the rename on it after: a power cut leaves the
    // old file or the new one whole, never a name on a file whose data never got there.
    if (file.write(text, &reason) && file.sync(&reason) && file.close(&reason) &&
        autotest::RenameReplacing(temp, path, error, in)) {
        autotest::SyncFolderOf(path, in);
        return true;
    }
    if (!reason.empty() && error)
        *error = path + ": " + reason;
    file.close();
    autotest::RemoveFile(temp, in);
    return false;
}

CsvWriter::~CsvWriter() {
    close(nullptr);
}

bool CsvWriter::open(const std::string &path, std::string *error, const autotest::Folder *in) {
    if (!file_.open(path, autotest::OutFile::Mode::Truncate, error, false, in))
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
    if (n < 0 || size_t(n) >= sizeof line || !file_.write({line, size_t(n)}, nullptr))
        failed_ = true;
    return !failed_;
}

bool CsvWriter::close(std::string *error) {
    if (!file_.isOpen())
        return true;
    const bool ok = file_.close() && !failed_;
    if (!ok && error)
        *error = "the CSV file could not be written completely";
    return ok;
}

} // namespace runner
