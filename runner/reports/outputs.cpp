#include "runner/reports/outputs.h"

#include "files/atomic.h"
#include "files/outfile.h"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <system_error>

namespace runner {

namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 on every platform; on POSIX they are the bytes as given, whatever they are.
fs::path FsPath(const std::string &utf8) {
#ifdef _WIN32
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return fs::path(utf8);
#endif
}

std::string Utf8(const fs::path &path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

// The output's name in its folder resolved, or false with the reason.
bool Resolve(const std::string &given, fs::path *full, std::string *reason) {
    fs::path path, name, parent;
    try {
        path = FsPath(given);
        name = path.filename();
        parent = path.parent_path();
    } catch (const std::exception &) { // a name that is no UTF-8, on Windows
        *reason = "not a valid file name";
        return false;
    }
    if (name.empty() || name == "." || name == "..") {
        *reason = "a folder, not a file name";
        return false;
    }
    if (parent.empty())
        parent = ".";
    std::error_code error;
    const fs::path folder = fs::canonical(parent, error);
    if (error) {
        *reason = "its folder " + Utf8(parent) + ": " + error.message();
        return false;
    }
    if (!fs::is_directory(folder, error)) {
        *reason = "its folder " + Utf8(parent) + " is not a folder";
        return false;
    }
    *full = folder / name;
    return true;
}

// The same name in the same folder: byte for byte on POSIX; on Windows, whose file systems take
// a name in any case, without regard to case.
bool SameName(const fs::path &a, const fs::path &b) {
#ifdef _WIN32
    const std::wstring &x = a.native(), &y = b.native();
    return x.size() == y.size() &&
           std::equal(x.begin(), x.end(), y.begin(), [](wchar_t c, wchar_t d) {
               return std::towlower(static_cast<wint_t>(c)) ==
                      std::towlower(static_cast<wint_t>(d));
           });
#else
    return a == b;
#endif
}

} // namespace

OutputsCheck CheckOutputs(const std::vector<Output> &outputs) {
    struct Found {
        const Output *output;
        fs::path full;
    };
    std::vector<Found> found;
    auto unusable = [](const Output &o, const std::string &reason) {
        return OutputsCheck{OutputsCheck::Unusable,
                            std::string(o.option) + " " + o.path + ": " + reason};
    };
    for (const Output &o : outputs) {
        if (o.path.empty())
            continue;
        std::string reason;
        fs::path full;
        if (!Resolve(o.path, &full, &reason))
            return unusable(o, reason);
        found.push_back({&o, full});
    }
    for (size_t i = 0; i < found.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            std::error_code error;
            if (SameName(found[i].full, found[j].full) ||
                (fs::exists(found[i].full, error) && fs::exists(found[j].full, error) &&
                 fs::equivalent(found[i].full, found[j].full, error)))
                return {OutputsCheck::SameFile, std::string(found[j].output->option) + " " +
                                                    found[j].output->path + " and " +
                                                    found[i].output->option + " " +
                                                    found[i].output->path + " are one file"};
        }
    for (const Found &f : found) {
        // Both give "PATH: reason".
        std::string error;
        if (!files::RegularOrAbsent(f.output->path, &error, f.output->in) ||
            !files::TemporaryFileFits(f.output->path, &error, f.output->in))
            return {OutputsCheck::Unusable, std::string(f.output->option) + " " + error};
    }
    return {};
}

} // namespace runner
