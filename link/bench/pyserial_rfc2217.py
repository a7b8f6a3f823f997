#!/usr/bin/python3
# pyserial's RFC 2217 client doing the exchanges link_sim_bench does, for a comparison on the same
# ser2net port: STX C0A ETX BCC CR out, ACK CR back, ENQ CR out, the reply frame back. Not a test;
# it prints figures in link_sim_bench's words.
#
#   pyserial_rfc2217.py URL [SECONDS] [BAUD] [purge]
#
# URL is rfc2217://HOST:PORT; ign_set_control is added, since ser2net does not answer the
# modem-line requests. With "purge" each half starts as the link's does, with both buffers
# purged at the server (pyserial waits for each purge's answer); without it only the frames go.
import statistics
import sys
import time

import serial

STX, ETX, CR, ACK, ENQ = 0x02, 0x03, 0x0D, 0x06, 0x05


def frame(text: bytes) -> bytes:
    bcc = ETX
    for b in text:
        bcc ^= b
    return bytes([STX]) + text + bytes([ETX, bcc, CR])


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: pyserial_rfc2217.py URL [SECONDS] [BAUD] [purge]", file=sys.stderr)
        return 2
    url = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    baud = int(sys.argv[3]) if len(sys.argv) > 3 else 115200
    purge = len(sys.argv) > 4 and sys.argv[4] == "purge"
    port = serial.serial_for_url(url + "?ign_set_control", baudrate=baud, timeout=3)
    command = frame(b"C0A")

    def half(out: bytes) -> None:
        if purge:
            port.reset_output_buffer()
            port.reset_input_buffer()
        port.write(out)

    times, failures = [], 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        before = time.monotonic()
        half(command)
        if port.read(2) != bytes([ACK, CR]):
            failures += 1
            continue
        half(bytes([ENQ, CR]))
        if port.read(1) != bytes([STX]):
            failures += 1
            continue
        text = port.read_until(bytes([ETX]), 300)
        tail = port.read(2)
        if not text.endswith(bytes([ETX])) or len(tail) != 2 or tail[1] != CR:
            failures += 1
            continue
        times.append((time.monotonic() - before) * 1000)
    total = time.monotonic() - start
    port.close()
    if not times:
        print(f"pyserial: no exchange succeeded ({failures} failed)", file=sys.stderr)
        return 1
    times.sort()
    print(f"{len(times)} exchanges in {total:.2f} s at {baud} baud: {len(times) / total:.0f} per "
          f"second; per exchange fastest {times[0]:.2f} ms, median {statistics.median(times):.2f} ms, "
          f"longest {times[-1]:.2f} ms; {failures} failed")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
