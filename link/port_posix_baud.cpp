/*
 * Reads the terminal's termios2, swaps in a numeric rate and writes it back, so the other line
 * settings survive.
 */
#include "link/port_posix_baud.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace qlink::posix {

int SetBaudRateByNumber(int fd, uint32_t baudRate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    // BOTHER makes the kernel take the rate from c_ospeed and, through the shifted input bits,
    // c_ispeed, not from a speed code.
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baudRate;
    t.c_ospeed = baudRate;
    if (ioctl(fd, TCSETS2, &t) != 0)
        return errno;
    return 0;
}

int GetBaudRateByNumber(int fd, uint32_t *baudRate, uint32_t *inputBaudRate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    *baudRate = t.c_ospeed;
    if (inputBaudRate != nullptr)
        *inputBaudRate = t.c_ispeed;
    return 0;
}

} // namespace qlink::posix
