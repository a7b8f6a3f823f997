// A whole file put in place at once: written under a temporary name beside it and renamed over
// what is at its name, so a reader of the name never sees half of it. Built on outfile.h.
#pragma once

#include <string>

namespace files {

class Folder;

// Writes text to path through a temporary file in the same folder and a rename. Only a regular
// file at path is replaced: a symbolic link, a device, a FIFO or a folder there is refused and
// left as it is. False with "path: reason" in error, naming path also when the temporary file
// failed. The text is on the disk (fsync) before the rename, and the rename after it (the
// folder's fsync), so a power cut leaves the old file or the new one. in: path's folder held open
// (outfile.h).
bool WriteFileAtomically(const std::string &path, const std::string &text, std::string *error,
                         const Folder *in = nullptr);
// Makes the temporary file WriteFileAtomically makes for path, and removes it again: the check
// that a file can be written at the end, made at the start. False as above.
bool TemporaryFileFits(const std::string &path, std::string *error, const Folder *in = nullptr);

} // namespace files
