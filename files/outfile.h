// What the line log and the runner's reports need of the system, one file per platform
// (outfile_posix.cpp, outfile_win32.cpp): a file opened for writing without following a link
// planted at its name, the rename that puts a finished report in place, and the local time with
// its offset from UTC. Paths are UTF-8. A name that is there is written only when it is a regular
// file: never through a link, never to a device or a FIFO. Where a Folder held open is given
// (`in`), a path's last part is taken in that folder, whatever is at the folder's name by then;
// the path as given names the file in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace files {

// A folder held open, so that the files made, renamed and removed in it later land in the folder
// that was opened, also when another user who may write its parent renames it away and puts a
// link in its place. POSIX: a descriptor opened with O_DIRECTORY | O_NOFOLLOW; Windows: its path.
class Folder {
  public:
    Folder() = default;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    ~Folder();

    // Opens name in parent (nullptr: name is a path), made with mode 0755 (less the umask) where
    // nothing is there when make. A link or anything but a folder at the name is refused; so is,
    // with ownOnly, a folder another user can change (on POSIX: one owned by another user than
    // this one or root, or one its group or others may write). shown names it in messages and is
    // its path(). False with "shown: reason" in error.
    bool open(const Folder *parent, const std::string &name, const std::string &shown, bool make,
              bool ownOnly, std::string *error);
    const std::string &path() const { return path_; }
    std::intptr_t handle() const { return handle_; }

  private:
    std::intptr_t handle_ = -1; // the descriptor on POSIX; unused on Windows
    std::string path_;
};

class OutFile {
  public:
    enum class Mode {
        Append,    // create, or append to what is there
        Truncate,  // create, or empty what is there
        CreateNew, // create; fail when the name exists (a link included)
        // A new file made under a temporary name beside path and renamed over what is at path (a
        // regular file or nothing), so whoever held the file there, by its name, a hard link or
        // an open descriptor, sees nothing of what is written: on POSIX made with O_EXCL, so it
        // is this process's user's own. On Windows the same as Truncate.
        Replace,
    };

    OutFile() = default;
    OutFile(const OutFile &) = delete;
    OutFile &operator=(const OutFile &) = delete;
    ~OutFile() { close(); }

    // Opens path (mode 0644 less the umask on POSIX; with ownerOnly 0600, also for a file that
    // was there: for what may hold a secret, as a wire trace holds the keys sent). A symbolic link
    // (on Windows any reparse point) or anything but a regular file at path is refused, and so is
    // a path the system cannot take. False with "path: reason" in error.
    bool open(const std::string &path, Mode mode, std::string *error, bool ownerOnly = false,
              const Folder *in = nullptr);
    bool isOpen() const;
    // Hands what was written to the disk (fsync), so a power cut after it keeps it. False with
    // the system's reason in error.
    bool sync(std::string *error);
    // Hands all of bytes to the system, again after an interrupted or partial write. False with
    // the system's reason in error. written, when given, gets how many bytes went out (all of
    // them on success, the part before the failure otherwise).
    bool write(std::string_view bytes, std::string *error, size_t *written = nullptr);
    // False with the reason in error when the system reports a failure at close.
    bool close(std::string *error = nullptr);

  private:
    std::intptr_t handle_ = -1; // the file descriptor, or the HANDLE on Windows
};

// True when path may take a log or report file: nothing is there, or a regular file is. False
// with "path: reason" in error when a symbolic link (on Windows any reparse point), a device, a
// FIFO, a folder or anything else but a regular file is there, or when the system cannot say.
bool RegularOrAbsent(const std::string &path, std::string *error, const Folder *in = nullptr);
// Renames from to to (both in one folder when in is given), replacing a regular file already
// there. Anything else at to (see RegularOrAbsent) is refused and left as it is. False with
// "to: reason" in error.
bool RenameReplacing(const std::string &from, const std::string &to, std::string *error,
                     const Folder *in = nullptr);
// Hands path's folder (in, when given) to the disk, so a rename in it outlives a power cut.
// Where the system cannot, nothing is done.
void SyncFolderOf(const std::string &path, const Folder *in = nullptr);
// Removes a file; a link is removed, not what it points at.
void RemoveFile(const std::string &path, const Folder *in = nullptr);
// From now on a write past the process's file size limit (RLIMIT_FSIZE: prlimit --fsize,
// systemd's LimitFSIZE=) fails with EFBIG, as a write to a full disk fails, instead of ending the
// process by SIGXFSZ. For programs; a library leaves its host's signals alone. POSIX only.
void FileSizeLimitAsError();
// This process's id, for names of temporary files that no other runner picks.
unsigned long ProcessId();
// seconds in the local time zone, and that zone's offset from UTC then in seconds. False when
// the system cannot give the local time of that moment.
bool LocalTime(std::time_t seconds, std::tm *local, long *utcOffsetSeconds);

} // namespace files
