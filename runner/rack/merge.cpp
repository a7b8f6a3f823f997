#include "runner/rack/merge.h"

#include "files/atomic.h"

#include "files/read.h"
#include "runner/reports/run_folders.h"
#include "runner/reports/text.h"
#include "runner/run/exitstatus.h"
#include "runner/terminal/complain.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace runner {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxText = 4096;   // any one text field
constexpr size_t kMaxBlocks = 8192; // error-rate blocks (the runner writes at most 4096)

// The whole of a regular file of at most kMaxReportBytes; false with the reason in error.
bool ReadReport(const fs::path &path, std::string *text, std::string *error) {
    const std::u8string name = path.u8string();
    files::ReadFailure failure;
    if (files::ReadRegularFile(std::string(name.begin(), name.end()), kMaxReportBytes, text,
                               &failure))
        return true;
    *error = failure.reason;
    return false;
}

// The deepest nesting of arrays and objects in text, strings skipped; stops counting past limit.
int Depth(const std::string &text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Field readers: each false with the field named in error when it is missing or of another type
// or out of range.
using Json = nlohmann::json;

bool Text(const Json &j, const char *name, std::string *out, std::string *error) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
        *error = std::string("no text field ") + name;
        return false;
    }
    const std::string &s = it->get_ref<const std::string &>();
    if (s.size() > kMaxText) {
        *error =
            std::string("field ") + name + " is longer than " + std::to_string(kMaxText) + " bytes";
        return false;
    }
    *out = s;
    return true;
}

bool Count(const Json &j, const char *name, uint64_t *out, std::string *error) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned()) {
        *error = std::string("no count field ") + name;
        return false;
    }
    *out = it->get<uint64_t>();
    return true;
}

bool Number(const Json &j, const char *name, double high, double *out, std::string *error) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number()) {
        *error = std::string("no number field ") + name;
        return false;
    }
    const double v = it->get<double>();
    if (!(v >= 0 && v <= high)) {
        *error = std::string("field ") + name + " out of range";
        return false;
    }
    *out = v;
    return true;
}

bool Object(const Json &j, const char *name, const Json **out, std::string *error) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_object()) {
        *error = std::string("no object field ") + name;
        return false;
    }
    *out = &*it;
    return true;
}

// A relative link from folder from to file to, both made absolute and normal first.
std::string RelativeLink(const fs::path &to, const fs::path &from) {
    std::error_code ec;
    const fs::path a = fs::absolute(to, ec).lexically_normal();
    const fs::path b = fs::absolute(from, ec).lexically_normal();
    if (ec)
        return {};
    return a.lexically_relative(b).generic_string();
}

bool RegularFileAt(const fs::path &path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The failing row of a report that could not be used.
SummaryRow BadRow(const fs::path &folder, const std::string &reason) {
    SummaryRow row;
    row.id =
        folder.filename().empty() ? folder.generic_string() : folder.filename().generic_string();
    row.pass = false;
    row.reason = "report not used: " + reason;
    return row;
}

} // namespace

bool SummaryRowFromJson(const std::string &text, SummaryRow *row, std::string *error) {
    if (Depth(text, kMaxDepth) > kMaxDepth) {
        *error = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *error = "not a JSON object";
        return false;
    }
    std::string format, verdict;
    if (!Text(j, "format", &format, error))
        return false;
    if (format != "quilmark-autotest-report/2") {
        *error = "format \"" + ReportText(format) +
                 "\" is not quilmark-autotest-report/2 (a report with a verdict)";
        return false;
    }
    SummaryRow r;
    const Json *reader = nullptr, *cycle = nullptr, *blocks = nullptr;
    if (!Object(j, "reader", &reader, error) || !Text(*reader, "id", &r.id, error) ||
        !Text(*reader, "port", &r.port, error) || !Text(j, "host", &r.host, error) ||
        !Text(j, "test", &r.test, error) || !Text(j, "verdict", &verdict, error) ||
        !Text(j, "verdict_reason", &r.reason, error) || !Count(j, "cycles", &r.cycles, error) ||
        !Count(j, "failed_cycles", &r.failedCycles, error) ||
        !Number(j, "error_rate", 100, &r.errorRate, error) ||
        !Count(j, "disconnections", &r.disconnections, error) ||
        !Number(j, "downtime_s", 1e12, &r.downtimeSeconds, error) ||
        !Object(j, "cycle_duration_ms", &cycle, error) ||
        !Number(*cycle, "p99", 1e12, &r.p99CycleMs, error) ||
        !Object(j, "error_rate_blocks", &blocks, error))
        return false;
    if (verdict != "pass" && verdict != "fail") {
        *error = "field verdict is neither pass nor fail";
        return false;
    }
    r.pass = verdict == "pass";
    if (r.failedCycles > r.cycles) {
        *error = "more failed cycles than cycles";
        return false;
    }
    const auto list = blocks->find("blocks");
    if (list == blocks->end() || !list->is_array() || list->size() > kMaxBlocks) {
        *error = "no list error_rate_blocks.blocks of at most " + std::to_string(kMaxBlocks);
        return false;
    }
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (const Json &b : *list) {
        uint64_t failed = 0, cycles = 0;
        if (!b.is_object() || !Count(b, "failed", &failed, error) ||
            !Count(b, "cycles", &cycles, error) || failed > cycles) {
            *error = "a bad entry in error_rate_blocks.blocks";
            return false;
        }
        pairs.emplace_back(failed, cycles);
    }
    r.blockRates = SparklineRates(pairs);
    // Where the run was when the report was written: not in reports written before they said it.
    if (j.contains("state")) {
        const auto known =
            std::find_if(std::begin(kReaderStates), std::end(kReaderStates),
                         [&](ReaderState s) { return j["state"] == ReaderStateName(s); });
        if (known == std::end(kReaderStates) || !Text(j, "state_since", &r.stateSince, error)) {
            *error = "field state is not a state of a run, or has no state_since";
            return false;
        }
        r.state = ReaderStateName(*known);
        r.provisional = !Ended(*known);
    }
    *row = std::move(r);
    return true;
}

Merged MergeReports(const std::vector<std::string> &dirs, const std::string &outDir) {
    Merged merged;
    // Past kMaxMergedReports a reader is left out, named (the first kMaxNamedLeftOut of them) and
    // counted; the summary then ends with a failing row for them, so the rack cannot pass.
    std::string firstLeftOut;
    auto leaveOut = [&](const fs::path &folder) {
        if (merged.leftOut == 0)
            firstLeftOut = folder.generic_string();
        if (merged.leftOut < kMaxNamedLeftOut)
            merged.errors.push_back(folder.generic_string() + ": left out: more than " +
                                    std::to_string(kMaxMergedReports) + " reports");
        ++merged.leftOut;
    };
    auto add = [&](const fs::path &folder) {
        if (merged.rows.size() >= kMaxMergedReports) {
            leaveOut(folder);
            return;
        }
        const fs::path json = folder / "report.json";
        std::string text, reason;
        SummaryRow row;
        if (ReadReport(json, &text, &reason) && SummaryRowFromJson(text, &row, &reason)) {
            const fs::path html = folder / "report.html";
            if (RegularFileAt(html))
                row.pageLink = RelativeLink(html, outDir);
            merged.rows.push_back(std::move(row));
            return;
        }
        merged.errors.push_back(json.generic_string() + ": " + reason);
        merged.rows.push_back(BadRow(folder, json.generic_string() + ": " + reason));
    };
    // A folder that cannot be used as a whole: named, and a failing row of its own.
    auto refuse = [&](const std::string &dir, const std::string &reason) {
        merged.errors.push_back(dir + ": " + reason);
        merged.rows.push_back(BadRow(fs::path(dir), dir + ": " + reason));
    };
    for (const std::string &given : dirs) {
        // An --out folder of runs stands for its newest run (DIR/latest, a name read, not
        // followed: the run folder beside it is taken as a folder of its own).
        std::string latest = LatestRunOf(given);
        std::error_code ec;
        if (!latest.empty() && !fs::is_directory(fs::symlink_status(fs::path(latest), ec)))
            latest.clear(); // a link or nothing at the name latest gives: not a run of ours
        const std::string &dir = latest.empty() ? given : latest;
        const fs::path folder(dir);
        if (fs::exists(fs::symlink_status(folder / "report.json", ec))) {
            add(folder);
            continue;
        }
        // A rack's --out folder: a report in each reader's subfolder, in name order, so which
        // ones are left out past the bound does not depend on the order the folder lists them.
        std::vector<fs::path> readers;
        fs::directory_iterator it(folder, ec), end;
        if (ec) {
            refuse(dir, "cannot be read: " + ec.message());
            continue;
        }
        size_t entries = 0;
        bool cut = false;
        for (; it != end; it.increment(ec)) {
            if (ec)
                break;
            if (++entries > kMaxFolderEntries) {
                cut = true;
                break;
            }
            std::error_code e2;
            if (fs::is_directory(it->symlink_status(e2)) &&
                fs::exists(fs::symlink_status(it->path() / "report.json", e2)))
                readers.push_back(it->path());
        }
        if (ec)
            refuse(dir, "cannot be read to its end: " + ec.message());
        if (cut)
            refuse(dir, "more than " + std::to_string(kMaxFolderEntries) +
                            " entries: the rest are not looked at");
        if (readers.empty()) {
            if (!ec && !cut)
                refuse(dir, "no report.json in it or in a subfolder");
            continue;
        }
        std::sort(readers.begin(), readers.end());
        for (const fs::path &reader : readers)
            add(reader);
    }
    if (merged.leftOut > kMaxNamedLeftOut)
        merged.errors.push_back("and " + std::to_string(merged.leftOut - kMaxNamedLeftOut) +
                                " more readers left out");
    if (merged.leftOut > 0) {
        SummaryRow row;
        row.id = "(left out)";
        row.pass = false;
        row.reason = std::to_string(merged.leftOut) + " readers left out past " +
                     std::to_string(kMaxMergedReports) + " reports, the first " + firstLeftOut +
                     ": merge fewer folders at once";
        merged.rows.push_back(std::move(row));
    }
    return merged;
}

int RunMerge(const std::vector<std::string> &dirs, const std::string &outDir) {
    const Merged merged = MergeReports(dirs, outDir);
    for (const std::string &error : merged.errors)
        Complain("--merge " + error);
    bool written = true;
    std::string error;
    for (const auto &[name, text] :
         {std::pair<const char *, std::string>{"summary.json", SummaryJson(merged.rows)},
          std::pair<const char *, std::string>{"summary.html", SummaryHtml(merged.rows)}}) {
        const std::string path = (fs::path(outDir) / name).string();
        if (!files::WriteFileAtomically(path, text, &error)) {
            Complain("--out " + error);
            written = false;
        }
    }
    const bool pass = RackPasses(merged.rows); // a left-out row fails it
    std::printf("%s\n", RackVerdictLine(merged.rows, merged.leftOut).c_str());
    std::fflush(stdout);
    if (!written)
        return kExitOutput;
    return pass ? kExitOk : kExitErrors;
}

} // namespace runner
