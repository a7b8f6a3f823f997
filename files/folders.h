// The folders of a set of runs inside a folder held open (outfile.h): a folder made new (never
// one that was there), the names of the folders in it, a folder removed with everything in it,
// and a name that points at one of its folders, replaced whole. No link is followed at any name
// here: a link found inside a folder being removed is removed itself, never what it points at.
// One file per platform (folders_posix.cpp, folders_win32.cpp). Names are one path part, UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace files {

class Folder;

// Makes the folder name in `in` with mode 0755 (less the umask). False when anything is at the
// name already (*exists set) or the system refuses (the reason in error, "shown: reason").
bool MakeNewFolder(const Folder &in, const std::string &name, const std::string &shown,
                   bool *exists, std::string *error);

// The names of the folders in `in` (not the links, files or anything else), at most maxEntries
// entries looked at; false with the reason in error when it cannot be read.
bool FolderNames(const Folder &in, size_t maxEntries, std::vector<std::string> *names,
                 std::string *error);

// Removes the folder name in `in` with what it holds, at most maxDepth folders deep; links in it
// are removed as links. False with "shown: reason" when something is left.
bool RemoveFolder(const Folder &in, const std::string &name, const std::string &shown, int maxDepth,
                  std::string *error);

// Makes pointer, in `in`, point at the folder target beside it, in one step for anyone who reads
// it: on POSIX a symbolic link made under a temporary name and renamed over pointer; on Windows,
// where a symbolic link needs a privilege an ordinary user has not, a text file holding the
// target's name, put in place whole (atomic.h). False with "shown: reason".
bool PointAt(const Folder &in, const std::string &pointer, const std::string &target,
             const std::string &shown, std::string *error);

// The target's name PointAt put at path ("" when none: nothing there, or not what PointAt
// makes), at most maxBytes long. The name is read, never followed.
std::string PointedAt(const std::string &path, size_t maxBytes);

} // namespace files
