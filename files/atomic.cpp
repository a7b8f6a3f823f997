#include "files/atomic.h"

#include "files/outfile.h"

namespace files {

namespace {

// Creates path's temporary file beside it, with this process's id in its name; a name that is
// there is not taken. False with "path: reason" in error (path, not the temporary file's name).
bool OpenTemporary(const std::string &path, OutFile &file, std::string *temp, std::string *error,
                   const Folder *in) {
    *temp = path + ".tmp" + std::to_string(ProcessId());
    std::string reason;
    if (file.open(*temp, OutFile::Mode::CreateNew, &reason, false, in))
        return true;
    const std::string prefix = *temp + ": ";
    if (error)
        *error = path + ": no new file can be made in its folder: " +
                 (reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason);
    return false;
}

} // namespace

bool TemporaryFileFits(const std::string &path, std::string *error, const Folder *in) {
    OutFile file;
    std::string temp;
    if (!OpenTemporary(path, file, &temp, error, in))
        return false;
    file.close();
    RemoveFile(temp, in);
    return true;
}

bool WriteFileAtomically(const std::string &path, const std::string &text, std::string *error,
                         const Folder *in) {
    // Refused before a temporary file is made for it; RenameReplacing looks again.
    if (!RegularOrAbsent(path, error, in))
        return false;
    OutFile file;
    std::string temp, reason;
    if (!OpenTemporary(path, file, &temp, error, in))
        return false;
    // The text on the disk before the rename, the rename on it after: a power cut leaves the
    // old file or the new one whole, never a name on a file whose data never got there.
    if (file.write(text, &reason) && file.sync(&reason) && file.close(&reason) &&
        RenameReplacing(temp, path, error, in)) {
        SyncFolderOf(path, in);
        return true;
    }
    if (!reason.empty() && error)
        *error = path + ": " + reason;
    file.close();
    RemoveFile(temp, in);
    return false;
}

} // namespace files
