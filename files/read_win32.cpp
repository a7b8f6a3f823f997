// A file read on Windows: what is at the name is looked at first (symlink_status: a symbolic link
// or junction is not followed, nothing but a regular file is read), then read in chunks to one
// byte past the bound.
#include "files/read.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace files {

bool ReadRegularFile(const std::string &path, size_t maxBytes, std::string *contents,
                     ReadFailure *failure) {
    namespace fs = std::filesystem;
    auto fail = [&](ReadFault fault, const std::string &system) {
        failure->fault = fault;
        failure->system = system;
        failure->reason = ReadReason(fault, system, maxBytes);
        return false;
    };
    const fs::path name(std::u8string(path.begin(), path.end()));
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(name, ec);
    if (ec || !fs::exists(st))
        return fail(ReadFault::Open, ec ? ec.message() : "it is not there");
    if (fs::is_symlink(st))
        return fail(ReadFault::Link, {});
    if (!fs::is_regular_file(st))
        return fail(ReadFault::NotRegular, {});
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return fail(ReadFault::Open, "it cannot be opened");
    std::string bytes;
    char chunk[65536];
    while (bytes.size() <= maxBytes && in) {
        const size_t room = maxBytes - bytes.size();
        in.read(chunk, std::streamsize(room >= sizeof chunk ? sizeof chunk : room + 1));
        bytes.append(chunk, size_t(in.gcount()));
    }
    if (in.bad())
        return fail(ReadFault::Read, "the system failed a read");
    if (bytes.size() > maxBytes)
        return fail(ReadFault::TooLarge, {});
    *contents = std::move(bytes);
    *failure = {};
    return true;
}

// No owner and mode bits to look at here (ACLs decide): a regular file as any other.
bool ReadSecretFile(const std::string &path, size_t maxBytes, std::string *contents,
                    ReadFailure *failure) {
    return ReadRegularFile(path, maxBytes, contents, failure);
}

} // namespace files
