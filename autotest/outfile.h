// What the line log and the runner's reports need of the system, one file per platform
// (outfile_posix.cpp, outfile_win32.cpp): a file opened for writing without following a link
// planted at its name, the rename that puts a finished report in place, and the local time with
// its offset from UTC. Paths are UTF-8. A name that is there is written only when it is a regular
// file: never through a link, never to a device or a FIFO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace autotest {

class OutFile {
  public:
    enum class Mode {
        Append,    // create, or append to what is there
        Truncate,  // create, or empty what is there
        CreateNew, // create; fail when the name exists (a link included)
    };

    OutFile() = default;
    OutFile(const OutFile &) = delete;
    OutFile &operator=(const OutFile &) = delete;
    ~OutFile() { close(); }

    // Opens path (mode 0644 less the umask on POSIX; with ownerOnly 0600, also for a file that
    // was there: for what may hold a secret, as a wire trace holds the keys sent). A symbolic link
    // (on Windows any reparse point) or anything but a regular file at path is refused, and so is
    // a path the system cannot take. False with "path: reason" in error.
    bool open(const std::string &path, Mode mode, std::string *error, bool ownerOnly = false);
    bool isOpen() const;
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
bool RegularOrAbsent(const std::string &path, std::string *error);
// Renames from to to, replacing a regular file already there. Anything else at to (see
// RegularOrAbsent) is refused and left as it is. False with "to: reason" in error.
bool RenameReplacing(const std::string &from, const std::string &to, std::string *error);
// Removes a file; a link is removed, not what it points at.
void RemoveFile(const std::string &path);
// This process's id, for names of temporary files that no other runner picks.
unsigned long ProcessId();
// seconds in the local time zone, and that zone's offset from UTC then in seconds. False when
// the system cannot give the local time of that moment.
bool LocalTime(std::time_t seconds, std::tm *local, long *utcOffsetSeconds);

} // namespace autotest
