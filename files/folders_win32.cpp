// Run folders on Windows, through std::filesystem on the folder's path (a Folder is known by its
// path here): a symbolic link or junction is looked at with symlink_status and removed as
// itself, never entered. The pointer is a text file holding the target's name: a symbolic link
// needs a privilege (or developer mode) an ordinary user has not.
#include "files/atomic.h"
#include "files/folders.h"
#include "files/outfile.h"
#include "files/read.h"

#include <filesystem>
#include <system_error>

namespace files {

namespace fs = std::filesystem;

namespace {

fs::path PathOf(const std::string &utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

bool IsFolder(const fs::path &p) {
    std::error_code e;
    const fs::file_status s = fs::symlink_status(p, e);
    return !e && fs::is_directory(s) && !fs::is_symlink(s);
}

// Empties p, depth levels more at most; false when something is left.
bool Empty(const fs::path &p, int depth, std::error_code &e) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(p, e), end; !e && it != end; it.increment(e))
        entries.push_back(it->path());
    if (e)
        return false;
    bool ok = true;
    for (const fs::path &entry : entries) {
        if (IsFolder(entry)) {
            if (depth <= 0 || !Empty(entry, depth - 1, e) || !fs::remove(entry, e))
                ok = false;
        } else if (!fs::remove(entry, e)) { // a link or junction goes as itself
            ok = false;
        }
    }
    return ok;
}

} // namespace

bool MakeNewFolder(const Folder &in, const std::string &name, const std::string &shown,
                   bool *exists, std::string *error) {
    *exists = false;
    try {
        const fs::path p = PathOf(in.path() + "/" + name);
        std::error_code e;
        if (fs::create_directory(p, e))
            return true;
        *exists = !e;
        *error = shown + ": " + (e ? e.message() : std::string("already there"));
    } catch (const std::exception &) {
        *error = shown + ": not a valid file name";
    }
    return false;
}

bool FolderNames(const Folder &in, size_t maxEntries, std::vector<std::string> *names,
                 std::string *error) {
    try {
        std::error_code e;
        size_t seen = 0;
        for (fs::directory_iterator it(PathOf(in.path()), e), end; !e && it != end;
             it.increment(e)) {
            if (++seen > maxEntries)
                break;
            if (IsFolder(it->path())) {
                const std::u8string name = it->path().filename().u8string();
                names->emplace_back(name.begin(), name.end());
            }
        }
        if (!e)
            return true;
        *error = in.path() + ": " + e.message();
    } catch (const std::exception &) {
        *error = in.path() + ": a name that is no UTF-8";
    }
    return false;
}

bool RemoveFolder(const Folder &in, const std::string &name, const std::string &shown, int maxDepth,
                  std::string *error) {
    try {
        const fs::path p = PathOf(in.path() + "/" + name);
        std::error_code e;
        if (IsFolder(p) && Empty(p, maxDepth - 1, e) && fs::remove(p, e))
            return true;
        *error = shown + ": " + (e ? e.message() : std::string("not all of it could be removed"));
    } catch (const std::exception &) {
        *error = shown + ": not a valid file name";
    }
    return false;
}

bool PointAt(const Folder &in, const std::string &pointer, const std::string &target,
             const std::string &, std::string *error) {
    return WriteFileAtomically(in.path() + "/" + pointer, target + "\n", error, &in);
}

std::string PointedAt(const std::string &path, size_t maxBytes) {
    std::string text;
    ReadFailure failure;
    if (!ReadRegularFile(path, maxBytes + 1, &text, &failure))
        return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text.size() <= maxBytes ? text : std::string();
}

} // namespace files
