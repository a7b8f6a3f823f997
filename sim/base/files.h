// File access of the simulator's control language and command line. Paths come from whoever can
// reach the control channel, and the simulator often runs as root, so no call here follows a
// symbolic link in the last component, waits on a FIFO, a terminal or a device, or reads more
// than it was told to.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace qsim {

// Reads the whole of a regular file of at most maxBytes into contents (files/read.h). Returns an
// error text, "path: reason" (empty on success): the file is missing or unreadable, is a symbolic
// link, is not a regular file (a directory, a FIFO, a device), or is larger than maxBytes.
// contents is left as it was on failure.
std::string ReadRegularFile(const std::string &path, size_t maxBytes, std::string &contents);

// Replaces path by a file holding contents. The new file is created beside it under a name of
// its own (created exclusively, mode 0600 while it is written), flushed to disk, given the mode
// the umask allows, and renamed over path. Only a missing path or a regular file the caller may
// write is replaced; anything else (a symbolic link, a device, a FIFO, a directory) is refused.
// Returns an error text, empty on success; on failure path is as it was.
std::string ReplaceFile(const std::string &path, std::string_view contents);

// Opens path for writing a log from its start: a new file, or an existing regular file, which is
// truncated. A symbolic link, a FIFO, a device or a directory is refused. Returns the stream, or
// nullptr with an error text in *error.
std::FILE *OpenLogFile(const std::string &path, std::string *error);

} // namespace qsim
