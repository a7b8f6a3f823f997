#!/usr/bin/python3
"""A reader that never finishes a reply: it acknowledges every command frame, and to each poll
sends STX and then one text byte every --gap seconds, without end. It serves a pseudo-terminal
whose slave it publishes as a symbolic link, so the link's whole-frame deadline can be measured
from any program (the console, the runner, a PC/SC client through pcscd).

    drip_peer.py LINK [--gap 0.5]

Runs until SIGINT or SIGTERM; removes the link on exit."""
import argparse
import os
import pty
import select
import signal
import sys
import termios
import time
import tty

STX, ETX, ENQ, ACK, CR = 0x02, 0x03, 0x05, 0x06, 0x0D


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("link")
    parser.add_argument("--gap", type=float, default=0.5)
    args = parser.parse_args()

    master, slave = pty.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    slave_path = os.ttyname(slave)
    if os.path.lexists(args.link):
        os.unlink(args.link)
    os.symlink(slave_path, args.link)
    print(slave_path, flush=True)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    in_frame = False
    after_etx = -1
    dripping = False
    next_byte = 0.0
    try:
        while not stop:
            timeout = max(0.0, next_byte - time.monotonic()) if dripping else 0.5
            try:
                ready, _, _ = select.select([master], [], [], timeout)
            except InterruptedError:
                continue
            if ready:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    data = b""  # the last client closed the slave; wait for the next one
                    time.sleep(0.05)
                for b in data:
                    if b == STX:
                        in_frame, after_etx, dripping = True, -1, False
                    elif in_frame and b == ETX:
                        after_etx = 0
                    elif in_frame and after_etx >= 0:
                        after_etx += 1
                        if after_etx == 2:
                            in_frame = False
                            os.write(master, bytes([ACK, CR]))
                    elif not in_frame and b == ENQ:
                        os.write(master, bytes([STX]))
                        dripping = True
                        next_byte = time.monotonic() + args.gap
            if dripping and time.monotonic() >= next_byte:
                os.write(master, b"P")
                next_byte += args.gap
    finally:
        os.unlink(args.link)


if __name__ == "__main__":
    sys.exit(main())
