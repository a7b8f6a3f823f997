"""A PC/SC client while the reader goes away and comes back (pyscard through pcscd):

1. The simulator is killed: the APDU under way fails, every slot goes empty; a new simulator on
   the same link makes the reader usable again, without restarting pcscd.
2. The simulator is stopped (SIGSTOP): an APDU fails within the link's timeout, clients see the
   reader unavailable, another client's connect to another slot says so at once (no wait for
   the stopped reader, no protocol mismatch); after SIGCONT both clients go on.

3. A connect that comes just after the simulator stopped, before anything timed out, waits for
   the reader's answer and succeeds once the simulator continues.

Prints what it sees and the times; exits 1 on the first unexpected answer.

    python3 pcsc_recovery.py READER_PREFIX SIMULATOR SCRATCH FIRST_SIMULATOR_PID
    python3 pcsc_recovery.py --connect READER   (a second client: connects, prints the result)
"""

import os
import signal
import socket
import subprocess
import sys
import time

from smartcard import scard as s

if sys.argv[1] == "--connect":
    # Ready when it says so; connects when a line comes on its standard input.
    rv, context = s.SCardEstablishContext(s.SCARD_SCOPE_USER)
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.monotonic()
    rv, card, protocol = s.SCardConnect(context, sys.argv[2], s.SCARD_SHARE_SHARED,
                                        s.SCARD_PROTOCOL_T0 | s.SCARD_PROTOCOL_T1)
    print("%d %.2f" % (rv, time.monotonic() - start), flush=True)
    sys.exit(0)

PREFIX, SIMULATOR, SCRATCH, FIRST_PID = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
LINK = os.path.join(SCRATCH, "reader")
T0_T1 = s.SCARD_PROTOCOL_T0 | s.SCARD_PROTOCOL_T1
GET_CHALLENGE = [0x00, 0x84, 0x00, 0x00, 0x08]
# A call that waits for the reader waits no longer than the link's timeouts (3 s for the ACK,
# 5 s for the reply) and a margin; before, another slot's connect took 19 s.
BOUND = 10.0


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def check(rv, what):
    if rv != s.SCARD_S_SUCCESS:
        fail("%s: %s" % (what, s.SCardGetErrorMessage(rv)))


rv, context = s.SCardEstablishContext(s.SCARD_SCOPE_USER)
check(rv, "SCardEstablishContext")
rv, readers = s.SCardListReaders(context, [])
check(rv, "SCardListReaders")
slots = sorted(r for r in readers if r.startswith(PREFIX))
if len(slots) != 3:
    fail("expected three slots of %r, got %r" % (PREFIX, readers))
ICC, SAM, RF = slots


def wait_state(reader, present, seconds=BOUND):
    """Waits until the slot has a card (or none); returns the seconds it took."""
    start = time.monotonic()
    states = [(reader, s.SCARD_STATE_UNAWARE)]
    while time.monotonic() - start < seconds:
        rv, states = s.SCardGetStatusChange(context, 200, states)
        if rv not in (s.SCARD_S_SUCCESS, s.SCARD_E_TIMEOUT):
            check(rv, "SCardGetStatusChange")
        state = states[0][1]
        if bool(state & s.SCARD_STATE_PRESENT) == present:
            return time.monotonic() - start
        states = [(reader, state & ~s.SCARD_STATE_CHANGED)]
    fail("%s never became %s" % (reader, "present" if present else "empty"))


def wait_unavailable(reader, seconds=BOUND):
    """Waits until clients see the slot's reader unavailable; returns the seconds it took."""
    start = time.monotonic()
    states = [(reader, s.SCARD_STATE_UNAWARE)]
    while time.monotonic() - start < seconds:
        rv, states = s.SCardGetStatusChange(context, 200, states)
        if rv not in (s.SCARD_S_SUCCESS, s.SCARD_E_TIMEOUT):
            check(rv, "SCardGetStatusChange")
        if states[0][1] & s.SCARD_STATE_UNAVAILABLE:
            return time.monotonic() - start
        states = [(reader, states[0][1] & ~s.SCARD_STATE_CHANGED)]
    fail("%s never became unavailable" % reader)


def usable(reader):
    """Connects and runs one APDU: the card handle and protocol, or fails."""
    rv, card, protocol = s.SCardConnect(context, reader, s.SCARD_SHARE_SHARED, T0_T1)
    check(rv, "SCardConnect " + reader)
    rv, response = s.SCardTransmit(card, protocol, GET_CHALLENGE)
    check(rv, "SCardTransmit on " + reader)
    if response[-2:] != [0x90, 0x00]:
        fail("GET CHALLENGE on %s answered %s" % (reader, response))
    return card, protocol


def sim(line):
    """One line to the second simulator's control socket; its answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(os.path.join(SCRATCH, "control2"))
        sock.sendall((line + "\n").encode())
        return sock.makefile().readline().strip()


def process_state(pid):
    """The state letters of the process's threads (T stopped, Z dead) if they all agree, else
    "?"; "" when it is gone."""
    try:
        states = set()
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                states.add(stat.read().rsplit(")", 1)[1].split()[0])
    except (OSError, IndexError):
        return ""
    return states.pop() if len(states) == 1 else "?"


def signal_and_wait(pid, number, states):
    """Sends the signal and waits until the process is in one of the states: a signal is
    delivered some time after kill() returns."""
    os.kill(pid, number)
    deadline = time.monotonic() + BOUND
    while process_state(pid) not in states:
        if time.monotonic() > deadline:
            fail("process %d did not take signal %d" % (pid, number))
        time.sleep(0.01)


def start_simulator(again=True):
    """A new simulator on the same link; its PID goes where the test's clean-up finds it."""
    process = subprocess.Popen(
        [SIMULATOR, "--link", LINK, "--control", os.path.join(SCRATCH, "control2")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    with open(os.path.join(SCRATCH, "sim2.pid"), "w") as pid_file:
        pid_file.write(str(process.pid))
    line = process.stdout.readline().decode().strip()
    if "leads to a terminal in use" in line and again:
        # The killed simulator's terminal number went to another program meanwhile (the
        # machine runs other tests): its link is removed, as an operator would.
        process.wait()
        print("the killed simulator's link leads to another program's terminal: removed")
        os.unlink(LINK)
        return start_simulator(False)
    if not line.startswith("/dev/"):
        fail("the new simulator did not start: %s" % line)
    return process


print("=== the simulator killed and started again on the same link")
wait_state(ICC, True)
card, protocol = usable(ICC)
signal_and_wait(FIRST_PID, signal.SIGKILL, ("Z", ""))
rv, response = s.SCardTransmit(card, protocol, GET_CHALLENGE)
if rv == s.SCARD_S_SUCCESS:
    fail("an APDU went through to a killed simulator")
print("APDU after the kill: %s" % s.SCardGetErrorMessage(rv))
for reader in slots:
    wait_state(reader, False)
print("every slot is empty")
s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
simulator = start_simulator()
back = time.monotonic()
wait_state(ICC, True)
card, protocol = usable(ICC)
print("the reader usable again %.2f s after the new simulator started" % (time.monotonic() - back))

print("=== the simulator stopped (SIGSTOP) and continued")
signal_and_wait(simulator.pid, signal.SIGSTOP, ("T",))
start = time.monotonic()
rv, response = s.SCardTransmit(card, protocol, GET_CHALLENGE)
took = time.monotonic() - start
print("APDU to the stopped reader: %s after %.2f s" % (s.SCardGetErrorMessage(rv), took))
if rv == s.SCARD_S_SUCCESS or took > BOUND:
    fail("the APDU did not fail within the link's bound")
# Clients see every slot's reader unavailable; another client's connect to another slot says so
# at once.
print("the SAM slot shown unavailable %.2f s later" % wait_unavailable(SAM))
rv, other_context = s.SCardEstablishContext(s.SCARD_SCOPE_USER)
check(rv, "SCardEstablishContext")
start = time.monotonic()
rv, other, other_protocol = s.SCardConnect(other_context, SAM, s.SCARD_SHARE_SHARED, T0_T1)
took = time.monotonic() - start
print("another client's connect to %s: %s after %.2f s" % (SAM, s.SCardGetErrorMessage(rv), took))
if rv == s.SCARD_E_PROTO_MISMATCH or took > BOUND:
    fail("the connect to another slot waited for the stopped reader or failed wrongly")
if rv == s.SCARD_S_SUCCESS:
    s.SCardDisconnect(other, s.SCARD_LEAVE_CARD)
simulator.send_signal(signal.SIGCONT)
start = time.monotonic()
wait_state(SAM, True)
other, _ = usable(SAM)
print("after SIGCONT the SAM is usable again after %.2f s" % (time.monotonic() - start))
s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
wait_state(ICC, True)
card, _ = usable(ICC)
print("and the first client's IC card too")
s.SCardDisconnect(other, s.SCARD_LEAVE_CARD)

print("=== a connect just after the simulator stopped")
# pcscd powers a card it powered on at an insertion down again after 5 s unused; the next
# connect powers it on, and that power on is the call that meets the stopped reader.
deadline = time.monotonic() + BOUND
while "sam: card present, unpowered" not in sim("status"):
    if time.monotonic() > deadline:
        fail("pcscd did not power the SAM down: " + sim("status"))
    time.sleep(0.1)
other = subprocess.Popen([sys.executable, __file__, "--connect", SAM], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
if other.stdout.readline().strip() != b"ready":
    fail("the second client did not start")
signal_and_wait(simulator.pid, signal.SIGSTOP, ("T",))
other.stdin.write(b"connect\n")
other.stdin.flush()
rv, response = s.SCardTransmit(card, protocol, GET_CHALLENGE)
if rv == s.SCARD_S_SUCCESS:
    fail("an APDU went through to a stopped simulator")
simulator.send_signal(signal.SIGCONT)
rv, took = other.communicate(timeout=BOUND * 2)[0].decode().split()
print("the connect begun with the reader stopped: %s after %s s" % (
    s.SCardGetErrorMessage(int(rv)), took))
if int(rv) != s.SCARD_S_SUCCESS:
    fail("a connect during the stop did not wait for the reader to answer again")
s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
s.SCardReleaseContext(other_context)
s.SCardReleaseContext(context)
simulator.terminate()
simulator.wait()
os.remove(os.path.join(SCRATCH, "sim2.pid"))
print("pcsc_recovery: client PASS")
