/*
 * Maps a read fault to its message, adding the system's text for failed opens and reads and the
 * bound for oversized files.
 */
#include "files/read.h"

#include "files/refusal.h"

namespace files {

std::string ReadReason(ReadFault fault, const std::string &system, size_t maxBytes) {
    switch (fault) {
    case ReadFault::None:
        return {};
    case ReadFault::Open:
        return "cannot open: " + system;
    case ReadFault::Link:
        return kLinkNotFollowed;
    case ReadFault::NotRegular:
        return kNotRegularFile;
    case ReadFault::Read:
        return "cannot read: " + system;
    case ReadFault::NotOwn:
        return "another user's file, refused for a secret";
    case ReadFault::NotPrivate:
        return "its group or others may read it, refused for a secret (chmod 600)";
    // The bound, not the file's size: 1000 gives "more than 1000 bytes".
    case ReadFault::TooLarge:
        return "too large (more than " + std::to_string(maxBytes) + " bytes)";
    }
    // Every enumerator returns above; this covers a value outside them.
    return {};
}

} // namespace files
