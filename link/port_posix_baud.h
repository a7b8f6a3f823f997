// Baud rates without a termios speed code, set by number through termios2 (Linux). Kept apart
// from <termios.h>, whose struct termios clashes with the kernel's <asm/termbits.h>.
#pragma once

#include <cstdint>

namespace qlink::posix {

// Sets the input and output rate of the terminal fd to baudRate. Returns 0 or an errno.
int SetBaudRateByNumber(int fd, uint32_t baudRate);
// The output and input rates as the driver keeps them. Returns 0 or an errno.
int GetBaudRateByNumber(int fd, uint32_t *baudRate, uint32_t *inputBaudRate = nullptr);

} // namespace qlink::posix
