// Reading a whole file that someone else may have put at a name: a regular file of a bounded
// size, read without following a symbolic link at its name and without waiting on a FIFO, a
// terminal or a device, one file per platform (read_posix.cpp, read_win32.cpp). Paths are UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace files {

// Why a file was not read.
enum class ReadFault {
    None,
    Open,       // the system would not open it (missing, no permission, ...)
    Link,       // a symbolic link (on Windows any reparse point) is at the name
    NotRegular, // a folder, a FIFO, a device, a socket
    Read,       // the system failed a read
    TooLarge,   // more than the bound
    NotOwn,     // a secret's file of another user (POSIX)
    NotPrivate, // a secret's file that its group or others may read or write (POSIX)
};

struct ReadFailure {
    ReadFault fault = ReadFault::None;
    // The system's own text for Open and Read ("No such file or directory"), else empty.
    std::string system;
    // The one text the programs show after "path: ": "cannot open: <system>", "a symbolic
    // link, not followed", "not a regular file", "cannot read: <system>", "too large (more than
    // N bytes)".
    std::string reason;
};

// Reads the whole of the regular file at path, at most maxBytes of it, into *contents. False
// with the fault and its text in *failure; *contents is then left as it was. The memory taken is
// what the file holds (in chunks), not the bound.
bool ReadRegularFile(const std::string &path, size_t maxBytes, std::string *contents,
                     ReadFailure *failure);

// The same for a file that holds a secret: on POSIX it must also be this user's own and closed to
// its group and to others (mode 0600 or 0400, as ssh asks of a private key), looked at on the
// file opened, not on the name. Windows has no such modes: there it is ReadRegularFile.
bool ReadSecretFile(const std::string &path, size_t maxBytes, std::string *contents,
                    ReadFailure *failure);

// The reason texts of ReadFailure, for a caller that finds a fault of its own.
std::string ReadReason(ReadFault fault, const std::string &system, size_t maxBytes);

} // namespace files
