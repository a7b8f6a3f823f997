// Run folders on POSIX: mkdirat(2), fdopendir(3) on a descriptor of its own, unlinkat(2),
// symlinkat(2) and renameat(2), each relative to the folder held open, each with O_NOFOLLOW or
// AT_SYMLINK_NOFOLLOW where a name is looked at.
#include "files/folders.h"
#include "files/outfile.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

// The entries of the folder open at fd (the descriptor is the caller's, read through a copy).
// False when it cannot be read.
bool Entries(int fd, size_t maxEntries, std::vector<std::pair<std::string, bool>> *out,
             int *failure) {
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr) {
        *failure = errno;
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    size_t seen = 0;
    errno = 0;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (++seen > maxEntries)
            break;
        struct stat st {};
        const bool folder =
            ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        out->emplace_back(name, folder);
    }
    *failure = errno;
    ::closedir(dir);
    return *failure == 0;
}

// Empties the folder open at fd, depth levels more at most; false when something is left.
bool Empty(int fd, int depth, int *failure) {
    std::vector<std::pair<std::string, bool>> entries;
    if (!Entries(fd, size_t(1) << 20, &entries, failure))
        return false;
    bool ok = true;
    for (const auto &[name, folder] : entries) {
        if (folder) {
            const int sub = depth > 0 ? ::openat(fd, name.c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                      : -1;
            if (sub < 0) {
                *failure = depth > 0 ? errno : ELOOP;
                ok = false;
                continue;
            }
            const bool emptied = Empty(sub, depth - 1, failure);
            ::close(sub);
            if (!emptied || ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
                if (emptied)
                    *failure = errno;
                ok = false;
            }
        } else if (::unlinkat(fd, name.c_str(), 0) != 0) { // a link goes as a link
            *failure = errno;
            ok = false;
        }
    }
    return ok;
}

} // namespace

bool MakeNewFolder(const Folder &in, const std::string &name, const std::string &shown,
                   bool *exists, std::string *error) {
    *exists = false;
    if (::mkdirat(int(in.handle()), name.c_str(), 0755) == 0)
        return true;
    *exists = errno == EEXIST;
    *error = shown + ": " + std::strerror(errno);
    return false;
}

bool FolderNames(const Folder &in, size_t maxEntries, std::vector<std::string> *names,
                 std::string *error) {
    std::vector<std::pair<std::string, bool>> entries;
    int failure = 0;
    if (!Entries(int(in.handle()), maxEntries, &entries, &failure)) {
        *error = in.path() + ": " + std::strerror(failure);
        return false;
    }
    for (auto &[name, folder] : entries)
        if (folder)
            names->push_back(std::move(name));
    return true;
}

bool RemoveFolder(const Folder &in, const std::string &name, const std::string &shown, int maxDepth,
                  std::string *error) {
    const int fd =
        ::openat(int(in.handle()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int failure = 0;
    if (fd < 0) {
        failure = errno;
    } else {
        const bool emptied = Empty(fd, maxDepth - 1, &failure);
        ::close(fd);
        if (emptied && ::unlinkat(int(in.handle()), name.c_str(), AT_REMOVEDIR) == 0)
            return true;
        if (emptied)
            failure = errno;
    }
    *error = shown + ": " +
             (failure == ELOOP ? "deeper than expected or a link, left" : std::strerror(failure));
    return false;
}

bool PointAt(const Folder &in, const std::string &pointer, const std::string &target,
             const std::string &shown, std::string *error) {
    const int fd = int(in.handle());
    // A temporary name no other runner picks; another user may have made it first, so a few
    // names no one can guess follow it.
    std::string temp = pointer + ".tmp" + std::to_string(ProcessId());
    std::random_device random;
    int made = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        made = ::symlinkat(target.c_str(), fd, temp.c_str());
        if (made == 0 || errno != EEXIST)
            break;
        temp = pointer + ".tmp" + std::to_string(ProcessId()) + "." + std::to_string(random());
    }
    if (made != 0) {
        *error = shown + ": " + std::strerror(errno);
        return false;
    }
    if (::renameat(fd, temp.c_str(), fd, pointer.c_str()) != 0) {
        *error = shown + ": " + std::strerror(errno);
        ::unlinkat(fd, temp.c_str(), 0);
        return false;
    }
    ::fsync(fd);
    return true;
}

std::string PointedAt(const std::string &path, size_t maxBytes) {
    std::string target(maxBytes + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || size_t(n) > maxBytes)
        return {};
    target.resize(size_t(n));
    return target;
}

} // namespace files
