"""Times card events through pcscd and counts the line's time of the driver's presence polls
(pyscard). Card removals and insertions are made over the simulator's control socket ("card
remove", "card at ic"); each latency runs from the control command to SCardGetStatusChange
reporting the IC slot empty or present. Then the reader stays idle with the card at the IC
position, and the simulator's line counts tell how much of the line's time the polls took (10
bits a byte, both directions; the count starts once pcscd has powered the idle cards down). Last, the round trip of an APDU, to show what polls add to it.

    python3 pcsc_event_bench.py READER_PREFIX SIM_CONTROL BAUD EVENTS IDLE_SECONDS
"""

import random
import socket
import statistics
import sys
import time

from smartcard import scard as s

PREFIX, CONTROL = sys.argv[1], sys.argv[2]
BAUD, EVENTS, IDLE = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def sim(line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(CONTROL)
        sock.sendall((line + "\n").encode())
        answer = sock.makefile().readline().strip()
    if not answer.startswith("OK"):
        fail("simulator: %s -> %s" % (line, answer))
    return answer


rv, context = s.SCardEstablishContext(s.SCARD_SCOPE_USER)
rv, readers = s.SCardListReaders(context, [])
slots = sorted(r for r in readers if r.startswith(PREFIX))
if rv != s.SCARD_S_SUCCESS or len(slots) != 3:
    fail("no three slots of %r: %r" % (PREFIX, readers))
ICC = slots[0]
state = s.SCARD_STATE_UNAWARE


def wait_for(present, seconds=10.0):
    """The time until the IC slot reports present (or empty)."""
    global state
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        rv, result = s.SCardGetStatusChange(context, 1000, [(ICC, state)])
        if rv not in (s.SCARD_S_SUCCESS, s.SCARD_E_TIMEOUT):
            fail("SCardGetStatusChange: " + s.SCardGetErrorMessage(rv))
        state = result[0][1] & ~s.SCARD_STATE_CHANGED
        if bool(state & s.SCARD_STATE_PRESENT) == present:
            return time.monotonic()
    fail("the IC slot never became " + ("present" if present else "empty"))


def line(text):
    return "%-10s mean %6.1f ms  min %6.1f  max %6.1f  (%d events)" % (
        text, statistics.mean(text_ms[text]), min(text_ms[text]), max(text_ms[text]),
        len(text_ms[text]))


sim("card at ic")
wait_for(True)
text_ms = {"removal": [], "insertion": []}
for _ in range(EVENTS):
    # A random pause, so that the events fall at every point of the polling cycle.
    time.sleep(random.uniform(0.2, 0.6))
    start = time.monotonic()
    sim("card remove")
    text_ms["removal"].append((wait_for(False) - start) * 1000)
    time.sleep(random.uniform(0.2, 0.6))
    start = time.monotonic()
    sim("card at ic")
    text_ms["insertion"].append((wait_for(True) - start) * 1000)
print(line("removal"))
print(line("insertion"))

# pcscd powers a card it powered on at its insertion down again after 5 s unused: the idle
# count starts after that, so that it holds the presence polls alone.
time.sleep(6)
sim("line clear")
time.sleep(IDLE)
counts = dict(item.split("=") for item in sim("line").split()[1:])
bytes_total = int(counts["in"]) + int(counts["out"])
share = bytes_total * 10.0 / BAUD / IDLE
print("idle %.0f s: %s commands, %d bytes in, %d out: %.2f %% of the line's time" % (
    IDLE, counts["commands"], int(counts["in"]), int(counts["out"]), share * 100))

rv, card, protocol = s.SCardConnect(context, ICC, s.SCARD_SHARE_SHARED,
                                    s.SCARD_PROTOCOL_T0 | s.SCARD_PROTOCOL_T1)
if rv != s.SCARD_S_SUCCESS:
    fail("SCardConnect: " + s.SCardGetErrorMessage(rv))
times = []
for _ in range(200):
    start = time.perf_counter()
    rv, response = s.SCardTransmit(card, protocol, [0x00, 0x84, 0x00, 0x00, 0x08])
    times.append((time.perf_counter() - start) * 1000)
    if rv != s.SCARD_S_SUCCESS:
        fail("SCardTransmit: " + s.SCardGetErrorMessage(rv))
print("APDU round trip (GET CHALLENGE): median %.2f ms, max %.2f ms (200 APDUs)" % (
    statistics.median(times), max(times)))
s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
s.SCardReleaseContext(context)
