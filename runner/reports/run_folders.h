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

// Makes the run folder of a run started at start under out, switches out/latest to it, then
// removes the oldest run folders beyond keep (0: none removed; the new run always stays). A run
// folder that cannot be made is false with "--out PATH: reason" in error; what pruning could not
// remove is said in warning (the run goes on).
bool MakeRunFolder(const std::string &out, std::time_t start, size_t keep, RunFolder *folder,
                   std::string *error, std::string *warning);

// For --merge: the run folder DIR/latest points at, when DIR has a latest of a run folder's form
// that is a folder; else "".
std::string LatestRunOf(const std::string &dir);

} // namespace runner
