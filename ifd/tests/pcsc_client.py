"""A PC/SC application against the reader's three slots through pcscd (pyscard, Debian's
python3-pyscard): contact card, SAM, contactless pseudo-APDUs, card movement by control code,
the reader's attributes, and the time of an APDU round trip. Prints one line per exchange;
exits 1 on the first unexpected answer.

    python3 pcsc_client.py READER_PREFIX SIM_CONTROL_SOCKET VERSION PORT
"""

import socket
import struct
import sys
import time

from smartcard import scard as s

PREFIX, CONTROL, VERSION, PORT = sys.argv[1:5]
ENTRY_IC, EJECT_FRONT = s.SCARD_CTL_CODE(3601), s.SCARD_CTL_CODE(3602)


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def check(rv, what):
    if rv != s.SCARD_S_SUCCESS:
        fail("%s: %s" % (what, s.SCardGetErrorMessage(rv)))


def hexs(data):
    return " ".join("%02X" % b for b in data)


def sim(line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(CONTROL)
        sock.sendall((line + "\n").encode())
        answer = sock.makefile().readline().strip()
    if not answer.startswith("OK"):
        fail("simulator: %s -> %s" % (line, answer))


rv, context = s.SCardEstablishContext(s.SCARD_SCOPE_USER)
check(rv, "SCardEstablishContext")
rv, readers = s.SCardListReaders(context, [])
check(rv, "SCardListReaders")
slots = sorted(r for r in readers if r.startswith(PREFIX))
if len(slots) != 3:
    fail("expected three slots of %r, got %r" % (PREFIX, readers))
ICC, SAM, RF = slots


def wait_state(reader, present, seconds=10):
    states = [(reader, s.SCARD_STATE_UNAWARE)]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        rv, states = s.SCardGetStatusChange(context, 500, states)
        if rv not in (s.SCARD_S_SUCCESS, s.SCARD_E_TIMEOUT):
            check(rv, "SCardGetStatusChange")
        state = states[0][1]
        if bool(state & s.SCARD_STATE_PRESENT) == present:
            return
        states = [(reader, state)]
    fail("%s never became %s" % (reader, "present" if present else "empty"))


def connect(reader, mode=s.SCARD_SHARE_SHARED, protocols=s.SCARD_PROTOCOL_T0 | s.SCARD_PROTOCOL_T1):
    rv, card, protocol = s.SCardConnect(context, reader, mode, protocols)
    check(rv, "SCardConnect " + reader)
    return card, protocol


def transmit(card, protocol, apdu, expected_sw=None, expected_data=None):
    rv, response = s.SCardTransmit(card, protocol, apdu)
    check(rv, "SCardTransmit " + hexs(apdu))
    print("  > %s\n  < %s" % (hexs(apdu), hexs(response)))
    sw = response[-2:]
    if expected_sw is not None and bytes(sw) != bytes.fromhex(expected_sw):
        fail("%s answered %s, expected %s" % (hexs(apdu), hexs(sw), expected_sw))
    if expected_data is not None and bytes(response[:-2]) != bytes.fromhex(expected_data):
        fail("%s answered data %s, expected %s" % (hexs(apdu), hexs(response[:-2]), expected_data))
    return response


def apdu(text):
    return list(bytes.fromhex(text))


wait_state(ICC, True)

print("ICC slot: %s" % ICC)
card, protocol = connect(ICC)
rv, name, state, protocol_now, atr = s.SCardStatus(card)
check(rv, "SCardStatus")
print("  ATR %s, protocol T=%d" % (hexs(atr), 0 if protocol == s.SCARD_PROTOCOL_T0 else 1))
challenge = transmit(card, protocol, apdu("0084000008"), "9000")
if len(challenge) != 10:
    fail("GET CHALLENGE gave %d bytes" % len(challenge))
select = transmit(card, protocol, apdu("00A4040008F053494D41505001"))
if select[-2] != 0x61:
    fail("SELECT by AID did not announce its FCI")
transmit(card, protocol, [0x00, 0xC0, 0x00, 0x00, select[-1]], "9000")
transmit(card, protocol, apdu("00B0960010"), "9000", "000102030405060708090A0B0C0D0E0F")

# Who the reader is: texts end in a NUL, numbers are 32 bits in the machine's order.
major, minor, patch = (int(part) for part in VERSION.split("."))
attributes = [
    ("vendor", s.SCARD_ATTR_VENDOR_NAME, b"Varnel\0"),
    ("type", s.SCARD_ATTR_VENDOR_IFD_TYPE, b"Quilmark\0"),
    ("version", s.SCARD_ATTR_VENDOR_IFD_VERSION, struct.pack("=I", major << 24 | minor << 16 | patch)),
    ("serial number (the port: no USB adapter)", s.SCARD_ATTR_VENDOR_IFD_SERIAL_NO,
     PORT.encode() + b"\0"),
    ("longest command", s.SCARD_ATTR_MAXINPUT, struct.pack("=I", 261)),
]
for name, attribute, expected in attributes:
    rv, value = s.SCardGetAttrib(card, attribute)
    check(rv, "SCardGetAttrib " + name)
    print("  %s: %s" % (name, hexs(value)))
    if bytes(value) != expected:
        fail("attribute %s is %s, expected %s" % (name, hexs(value), hexs(expected)))

# The time of one APDU round trip through pcscd, the driver and the link.
count = 100
start = time.perf_counter()
for _ in range(count):
    rv, response = s.SCardTransmit(card, protocol, apdu("0084000008"))
    check(rv, "SCardTransmit")
elapsed = (time.perf_counter() - start) / count
print("  round trip through pcscd: GET CHALLENGE %.3f ms (mean of %d)" % (elapsed * 1000, count))
s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)

print("SAM slot: %s" % SAM)
card, protocol = connect(SAM)
rv, name, state, protocol_now, atr = s.SCardStatus(card)
print("  ATR %s, protocol T=%d" % (hexs(atr), 0 if protocol == s.SCARD_PROTOCOL_T0 else 1))
transmit(card, protocol, apdu("0084000008"), "9000")
transmit(card, protocol, apdu("00A4040008F053494D53414D01"))
transmit(card, protocol, apdu("00200000083132333435363738"), "9000")
s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)

print("Contactless slot: %s" % RF)
wait_state(RF, True)
card, protocol = connect(RF)
rv, name, state, protocol_now, atr = s.SCardStatus(card)
print("  ATR %s" % hexs(atr))
if hexs(atr) != "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A":
    fail("contactless ATR")
transmit(card, protocol, apdu("FFCA000000"), "9000", "1A2B3C4D")
transmit(card, protocol, apdu("FF820000067A3C95E1D04B"), "9000")
transmit(card, protocol, apdu("FF82000106FFFFFFFFFFFF"), "9000")
transmit(card, protocol, apdu("FF860000050100046000"), "9000")
transmit(card, protocol, apdu("FFB0000410"), "9000", "000102030405060708090A0B0C0D0E0F")
transmit(card, protocol, apdu("FFD6000410" + "A5" * 16), "9000")
transmit(card, protocol, apdu("FFB0000410"), "9000", "A5" * 16)
transmit(card, protocol, apdu("FFD6000410000102030405060708090A0B0C0D0E0F"), "9000")
transmit(card, protocol, apdu("FFD6000010" + "00" * 16), "6982")  # block 0 is read-only
transmit(card, protocol, apdu("FF860000050100046101"), "9000")  # readable key B ...
transmit(card, protocol, apdu("FFB0000410"), "6982")  # ... opens nothing
transmit(card, protocol, apdu("FF860000050100086000"), "9000")
transmit(card, protocol, apdu("FFB0000810"), "9000")
transmit(card, protocol, apdu("FFB0000410"), "6982")  # another sector than the one opened
s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)

print("Card movement by control code")
card, _ = connect(ICC, s.SCARD_SHARE_DIRECT, 0)
rv, out = s.SCardControl(card, EJECT_FRONT, [])
check(rv, "SCardControl eject")
wait_state(ICC, False)
print("  ejected to the front: the IC slot is empty")
sim("card insert")
rv, out = s.SCardControl(card, ENTRY_IC, [])
check(rv, "SCardControl entry")
s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
wait_state(ICC, True)
print("  drawn in to the IC position: the IC slot has a card")
s.SCardReleaseContext(context)
print("pcsc_client: PASS")
