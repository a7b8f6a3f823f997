// The line log's and the reports' files on Windows: CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT,
// so a symbolic link or junction at the name is opened as itself and then refused, never
// followed; GetFileType and the attributes for what was opened or is at a name; WriteFile until
// all is written; MoveFileExW to put a file in place. A folder held open (Folder) is known by its
// path: the functions given one take the path as it is.
#include "files/outfile.h"
#include "files/refusal.h"

#include "files/text_win32.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace files {

namespace {

using win32::ErrorText;
using win32::Wide;

HANDLE Handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// Why what is open under h cannot be written as a log or a report, or nullptr when it can.
const char *Refusal(HANDLE h, std::string *systemReason) {
    // A console, a printer port, a pipe or a COM port under a device name.
    if (::GetFileType(h) != FILE_TYPE_DISK)
        return kNotRegularFile;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        *systemReason = ErrorText(::GetLastError());
        return systemReason->c_str();
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return "a symbolic link or other reparse point, refused";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return kNotRegularFile;
    return nullptr;
}

} // namespace

Folder::~Folder() = default;

bool Folder::open(const Folder *parent, const std::string &name, const std::string &shown,
                  bool make, bool, std::string *error) {
    namespace fs = std::filesystem;
    path_ = shown;
    std::string full = name;
    if (parent != nullptr)
        full = parent->path() + "/" + name;
    auto fail = [&](const std::string &reason) {
        if (error)
            *error = shown + ": " + reason;
        return false;
    };
    try {
        const fs::path p(std::u8string(full.begin(), full.end()));
        std::error_code e;
        if (make) {
            fs::create_directory(p, e);
            if (e)
                return fail(e.message());
        }
        const fs::file_status status = fs::symlink_status(p, e);
        if (e)
            return fail(e.message());
        if (fs::is_symlink(status) || !fs::is_directory(status))
            return fail("not a folder (a link or a file is there)");
    } catch (const std::exception &) { // a name that is no UTF-8
        return fail("not a valid file name");
    }
    return true;
}

bool OutFile::open(const std::string &path, Mode mode, std::string *error, bool, const Folder *) {
    close();
    auto fail = [&](const std::string &reason) {
        if (error)
            *error = path + ": " + reason;
        return false;
    };
    std::wstring name;
    if (!Wide(path, &name))
        return fail("not a valid file name");
    // Appending takes FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, as
    // with O_APPEND. Others may read, write, rename and remove the file meanwhile, as on POSIX.
    const DWORD access = mode == Mode::Append
                             ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE
                             : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    const HANDLE h =
        ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, mode == Mode::CreateNew ? CREATE_NEW : OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail(ErrorText(::GetLastError()));
    std::string systemReason;
    const char *reason = Refusal(h, &systemReason);
    // Emptied only once it is known to be a plain file.
    if (reason == nullptr && (mode == Mode::Truncate || mode == Mode::Replace) &&
        !(::SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN) && ::SetEndOfFile(h))) {
        systemReason = ErrorText(::GetLastError());
        reason = systemReason.c_str();
    }
    if (reason != nullptr) {
        ::CloseHandle(h);
        return fail(reason);
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool OutFile::isOpen() const {
    return handle_ != -1;
}

bool OutFile::write(std::string_view bytes, std::string *error, size_t *written) {
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (handle_ == -1 || !::WriteFile(Handle(handle_), bytes.data() + done, ask, &n, nullptr) ||
            n == 0) {
            if (error)
                *error = ErrorText(handle_ == -1 ? ERROR_INVALID_HANDLE
                                   : n == 0      ? ::GetLastError()
                                                 : ERROR_WRITE_FAULT);
            if (written)
                *written = done;
            return false;
        }
        done += n;
    }
    if (written)
        *written = done;
    return true;
}

bool OutFile::sync(std::string *error) {
    if (handle_ != -1 && ::FlushFileBuffers(Handle(handle_)))
        return true;
    if (error)
        *error = ErrorText(handle_ == -1 ? ERROR_INVALID_HANDLE : ::GetLastError());
    return false;
}

bool OutFile::close(std::string *error) {
    if (handle_ == -1)
        return true;
    const bool ok = ::CloseHandle(Handle(handle_));
    handle_ = -1;
    if (!ok && error)
        *error = ErrorText(::GetLastError());
    return ok;
}

bool RegularOrAbsent(const std::string &path, std::string *error, const Folder *) {
    auto fail = [&](const std::string &reason) {
        if (error)
            *error = path + ": " + reason;
        return false;
    };
    std::wstring name;
    if (!Wide(path, &name))
        return fail("not a valid file name");
    // Opened as itself (a link is not followed; a folder opens only with backup semantics) and
    // with no access to its contents, so a device or pipe under the name is looked at, not used.
    const HANDLE h = ::CreateFileW(
        name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD failure = ::GetLastError();
        return failure == ERROR_FILE_NOT_FOUND || fail(ErrorText(failure));
    }
    std::string systemReason;
    const char *reason = Refusal(h, &systemReason);
    ::CloseHandle(h);
    return reason == nullptr || fail(reason);
}

bool RenameReplacing(const std::string &from, const std::string &to, std::string *error,
                     const Folder *) {
    // MoveFileExW would replace a link as readily as a file. What comes between this look and
    // the move is the folder owner's doing.
    if (!RegularOrAbsent(to, error))
        return false;
    std::wstring wideFrom, wideTo;
    DWORD failure = ERROR_INVALID_NAME;
    if (Wide(from, &wideFrom) && Wide(to, &wideTo)) {
        if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        failure = ::GetLastError();
    }
    if (error)
        *error = to + ": " + ErrorText(failure);
    return false;
}

// MoveFileExW's MOVEFILE_WRITE_THROUGH has put the rename on the disk already.
void SyncFolderOf(const std::string &, const Folder *) {}

void RemoveFile(const std::string &path, const Folder *) {
    std::wstring name;
    if (Wide(path, &name))
        ::DeleteFileW(name.c_str());
}

// Windows has no file size limit that ends a process.
void FileSizeLimitAsError() {}

unsigned long ProcessId() {
    return ::GetCurrentProcessId();
}

bool LocalTime(std::time_t seconds, std::tm *local, long *utcOffsetSeconds) {
    *local = {};
    if (localtime_s(local, &seconds) != 0)
        return false; // before 1970, or past the year 3000
    // The local fields read as UTC are ahead of the moment by the zone's offset (summer time
    // included).
    std::tm copy = *local;
    const std::time_t asUtc = _mkgmtime(&copy);
    if (asUtc == -1)
        return false;
    *utcOffsetSeconds = static_cast<long>(asUtc - seconds);
    return true;
}

} // namespace files
