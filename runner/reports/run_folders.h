// --out DIR as a home of runs: every run (a single reader's or a rack's) writes into a folder of
// its own under DIR, named by its start time in UTC, "2026-12-18T10-15-03Z" ("-2", "-3", ... when
// that name is taken): sortable as text, unique, and without colons, so it works on Windows and in
// a URL. DIR/latest points at the newest run, switched in one step (a symbolic link renamed over
// it; on Windows a text file holding the folder's name). --keep N removes the oldest runs beyond
// N. No earlier run is ever written to. No Qt.
#pragma once

#include "files/outfile.h"

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

namespace runner {

// The files of a reader's reports in its folder (a single run's, or a rack reader's), and the
// rack's summary beside its readers' folders.
inline constexpr const char *kReaderLog = "run.log";
inline constexpr const char *kReaderCsv = "cycles.csv";
inline constexpr const char *kReaderJson = "report.json";
inline constexpr const char *kReaderJunit = "junit.xml";
inline constexpr const char *kReaderHtml = "report.html";
inline constexpr const char *kSummaryJson = "summary.json";
inline constexpr const char *kSummaryHtml = "summary.html";

inline constexpr const char *kLatestRun = "latest";
// Names tried for one start time ("-2" to "-99" after the first), and entries of DIR looked at.
constexpr int kMaxRunsPerSecond = 99;
constexpr size_t kMaxOutEntries = 65536;

// The run folder's name for a start time (UTC), without a suffix.
std::string RunFolderName(std::time_t start);
// Whether name has a run folder's form (a UTC time, then maybe "-N"); only those are pruned.
bool IsRunFolderName(const std::string &name);
// Whether run folder name a was started before b (the suffix counted as a number).
bool RunFolderBefore(const std::string &a, const std::string &b);

// A run's folder under --out DIR: DIR held open (made where it is not there), the run's own
// folder made new in it and held open, DIR/latest pointing at it.
struct RunFolder {
    files::Folder top;
    std::shared_ptr<files::Folder> run;
    std::string name; // "2026-12-18T10-15-03Z"
    std::string path; // "DIR/2026-12-18T10-15-03Z"
};

// Makes the run folder of a run started at start under out and switches out/latest to it. False
// with "--out PATH: reason" in error.
bool MakeRunFolder(const std::string &out, std::time_t start, RunFolder *folder,
                   std::string *error);

// Removes the oldest run folders under the run's --out beyond keep (0: none; the run's own always
// stays), once its outputs are checked: a run refused before its first exchange removes nothing.
// What could not be removed is said in the text returned ("" when all went), and the run goes on.
std::string KeepNewestRuns(const RunFolder &folder, size_t keep);

// For --merge: the run folder DIR/latest points at, when DIR has a latest of a run folder's form
// that is a folder; else "".
std::string LatestRunOf(const std::string &dir);

} // namespace runner
