/*
 * Gives each run a new folder named by its start second and prunes old ones by that name alone.
 * MakeRunFolder fills the RunFolder that KeepNewestRuns later needs, with its top folder open and
 * its name set. IsRunFolderName is the gate for the rest: ordering, removal and the lookup of the
 * latest run work on names that have passed it.
 */
#include "runner/reports/run_folders.h"

#include "files/folders.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace runner {

namespace {

constexpr size_t kTimeLength = 20; // "2026-12-18T10-15-03Z"
// A rack's run folder holds a folder per reader; a reader's, files only.
constexpr int kMaxRunDepth = 3;

// An empty folder adds no slash, so that "latest" does not become "/latest" at the root.
std::string Join(const std::string &folder, const std::string &name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The suffix's number: 1 for none.
unsigned long Suffix(const std::string &name) {
    // Skips the dash as well: a name ending in "Z-12" gives 12. std::stoul throws on text without
    // digits, so the name must have passed IsRunFolderName.
    return name.size() > kTimeLength ? std::stoul(name.substr(kTimeLength + 1)) : 1;
}

} // namespace

std::string RunFolderName(std::time_t start) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &start);
#else
    gmtime_r(&start, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
    return text;
}

bool IsRunFolderName(const std::string &name) {
    // A 'd' stands for a digit and any other character for itself. Only the form is checked, not
    // the ranges: a month 99 passes.
    static constexpr char kForm[] = "dddd-dd-ddTdd-dd-ddZ";
    if (name.size() < kTimeLength)
        return false;
    for (size_t i = 0; i < kTimeLength; ++i)
        if (kForm[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i]))
                            : name[i] != kForm[i])
            return false;
    if (name.size() == kTimeLength)
        return true;
    // "-2" to "-99": a digit 1-9 first, at most two digits.
    const std::string suffix = name.substr(kTimeLength);
    return suffix.size() >= 2 && suffix.size() <= 3 && suffix[0] == '-' && suffix[1] != '0' &&
           std::all_of(suffix.begin() + 1, suffix.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool RunFolderBefore(const std::string &a, const std::string &b) {
    // The time's fields are zero-padded, so text order is time order. Suffixes need the number: as
    // text "-10" would sort before "-9".
    const std::string ta = a.substr(0, kTimeLength), tb = b.substr(0, kTimeLength);
    return ta != tb ? ta < tb : Suffix(a) < Suffix(b);
}

bool MakeRunFolder(const std::string &out, std::time_t start, RunFolder *folder,
                   std::string *error) {
    std::string reason;
    if (!folder->top.open(nullptr, out, out, true, false, &reason)) {
        *error = "--out " + reason;
        return false;
    }
    // The first free name of this second: a name that is there is another run's, never reused.
    const std::string base = RunFolderName(start);
    for (int n = 1; n <= kMaxRunsPerSecond && folder->name.empty(); ++n) {
        // Only a name that exists already leads to the next try; any other failure would recur, so
        // it ends the search.
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        bool exists = false;
        if (files::MakeNewFolder(folder->top, name, Join(out, name), &exists, &reason))
            folder->name = name;
        else if (!exists) {
            *error = "--out " + reason;
            return false;
        }
    }
    if (folder->name.empty()) {
        *error = "--out " + Join(out, base) + ": " + std::to_string(kMaxRunsPerSecond) +
                 " runs started in this second already";
        return false;
    }
    folder->path = Join(out, folder->name);
    // The new folder is opened before latest is switched, so latest is not moved to a folder that
    // could not be opened.
    folder->run = std::make_shared<files::Folder>();
    if (!folder->run->open(&folder->top, folder->name, folder->path, false, true, &reason) ||
        !files::PointAt(folder->top, kLatestRun, folder->name, Join(out, kLatestRun), &reason)) {
        *error = "--out " + reason;
        return false;
    }
    return true;
}

std::string KeepNewestRuns(const RunFolder &folder, size_t keep) {
    if (keep == 0)
        return {};
    // The oldest beyond keep, the new run always kept (also when the clock went back).
    const std::string &out = folder.top.path();
    std::vector<std::string> names, runs;
    std::string reason, warning;
    if (!files::FolderNames(folder.top, kMaxOutEntries, &names, &reason))
        return "--keep: " + reason;
    for (std::string &name : names)
        if (IsRunFolderName(name) && name != folder.name)
            runs.push_back(std::move(name));
    std::sort(runs.begin(), runs.end(), RunFolderBefore);
    // The new run takes one of the kept places. With keep 3 and five earlier runs, others is 2 and
    // indexes 0 to 2, the oldest, go. Adding others to i, rather than subtracting it from the
    // size, avoids an unsigned wrap when there are fewer runs than that.
    const size_t others = keep - 1;
    for (size_t i = 0; i + others < runs.size(); ++i)
        if (!files::RemoveFolder(folder.top, runs[i], Join(out, runs[i]), kMaxRunDepth, &reason))
            warning += (warning.empty() ? "--keep: " : "; ") + reason;
    return warning;
}

std::string LatestRunOf(const std::string &dir) {
    // The limit fits the longest form, 20 characters and "-99". The form has no slash, so the
    // result lies directly under dir.
    const std::string name = files::PointedAt(Join(dir, kLatestRun), kTimeLength + 3);
    return IsRunFolderName(name) ? Join(dir, name) : std::string();
}

} // namespace runner
