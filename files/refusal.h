// The words every program uses when it refuses what it finds at a file's name, so the runner,
// the simulator, the driver and the console say the same thing for the same thing.
#pragma once

namespace files {

// Reading: a link at the name is not followed (the file is not read).
inline constexpr char kLinkNotFollowed[] = "a symbolic link, not followed";
// Writing: a link at the name is not written through nor replaced.
inline constexpr char kLinkRefused[] = "a symbolic link, refused";
// A folder, a FIFO, a device or a socket where a file was expected.
inline constexpr char kNotRegularFile[] = "not a regular file";

} // namespace files
