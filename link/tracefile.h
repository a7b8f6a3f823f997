// The file of a connection's wire trace (link/trace.h), opened as the log files are
// (files/outfile.h): a regular file or nothing at its name, never through a link, never a FIFO or a
// device, refused before the first exchange. The trace is a new file each time (mode 0600, made
// under a temporary name beside it and renamed over what is there), since its times count from
// its open and it holds the keys sent: a file another user made at its name beforehand, or holds
// open, keeps what it had.
#pragma once

#include "link/trace.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qlink {

// Opens path and gives the trace's settings over it (the bound maxBytes, the path as its name;
// the caller may set where a failure is told). nullopt with "path: reason" in error.
std::optional<qlink::TraceSettings> OpenTraceFile(const std::string &path, uint64_t maxBytes,
                                                  std::string *error);

} // namespace qlink
