"""The wire trace end to end: quilmark-autotest's --trace against quilmark-sim's own --trace.

Each test starts its own simulator (by PID) on a pseudo-terminal; the first also a real ser2net
(by PID) with a configuration of its own, an RFC 2217 accepter on a free loopback port and the
simulator's terminal as its connector, so the runner's trace holds the serial bytes after the
Telnet layer. The two traces of one run must hold the same frames in the same order; a trace
file on a link or a FIFO is refused before the first exchange; --trace-max cuts the trace off
with one line that says so.
"""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

AUTOTEST = os.environ["QM_AUTOTEST"]
SIM = os.environ["QM_SIM"]
SER2NET = os.environ["QM_SER2NET"]

# "    0.001234 H>R  STX ..." : the time stamp, the direction, the text.
LINE = re.compile(r"^ *\d+\.\d{6} (\S+)  (.*)$")


def poll_until(condition, what, timeout=10):
    """Polls condition (a look at a file or the kernel's socket table) until it holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.005)


def frames(path):
    """The trace's frame lines in order, without their times: (direction, text)."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            assert m, f"{path}: not a trace line: {line!r}"
            if m.group(1) in ("H>R", "R>H"):
                out.append((m.group(1), m.group(2)))
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when something listens on the loopback TCP port (the kernel's socket table, so no
    connection is made that ser2net would count as a client)."""
    local = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == local and f[3] == "0A" for f in (l.split() for l in table) if len(f) > 3)


class Sim:
    def __init__(self, folder):
        self.trace = os.path.join(folder, "sim.trace")
        self.proc = subprocess.Popen(
            [SIM, "--auto-reinsert", "--trace", self.trace],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.path = self.proc.stdout.readline().strip()

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Ser2net:
    def __init__(self, folder, terminal):
        self.port = free_port()
        config = os.path.join(folder, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &reader\n"
                    f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}\n"
                    f"  connector: serialdev,{terminal},9600n81,local\n"
                    "  options:\n"
                    "    chardelay: false\n")
        self.log = open(os.path.join(folder, "ser2net.log"), "w")
        self.proc = subprocess.Popen([SER2NET, "-n", "-d", "-u", "-c", config],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        poll_until(lambda: listening(self.port) or self.proc.poll() is not None, "ser2net")
        assert self.proc.poll() is None, "ser2net ended at once"

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.log.close()


class TraceTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.sim = Sim(self.dir)

    def tearDown(self):
        self.sim.stop()
        self.folder.cleanup()

    def run_runner(self, port, *args):
        cmd = [AUTOTEST, "--port", port, "--test", "mag", "--tick-ms", "0", *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120)

    def test_the_hosts_trace_through_rfc2217_holds_the_simulators_frames(self):
        server = Ser2net(self.dir, self.sim.path)
        try:
            host = os.path.join(self.dir, "host.trace")
            with open(host, "w") as f:  # a file there before, readable by everyone
                f.write("old\n")
            os.chmod(host, 0o644)
            done = self.run_runner(f"rfc2217://127.0.0.1:{server.port}", "--baud", "115200",
                                   "--cycles", "3", "--trace", host)
            self.assertEqual(done.returncode, 0, done.stderr)
        finally:
            server.stop()
        ours, theirs = frames(host), frames(self.sim.trace)
        self.assertGreater(len(ours), 20)
        self.assertEqual(ours, theirs)
        # The commands in the simulator's words, the text in quotes.
        self.assertIn(("H>R", 'STX 43 30 30 33 32 34 30 33 30 30 30 30 30 30 ETX 76 CR  '
                              '"C0032403000000"'), ours)
        with open(host, encoding="utf-8") as f:
            head = f.readline()
        self.assertRegex(head, r"^ +0\.\d{6} lnk  open rfc2217://127\.0\.0\.1:\d+: ok\n$")
        self.assertEqual(os.stat(host).st_mode & 0o777, 0o600, "the keys sent are its owner's")

    def test_a_trace_on_a_link_or_a_fifo_is_refused_before_the_first_exchange(self):
        target = os.path.join(self.dir, "target")
        with open(target, "w") as f:
            f.write("kept\n")
        link = os.path.join(self.dir, "link.trace")
        os.symlink(target, link)
        fifo = os.path.join(self.dir, "fifo.trace")
        os.mkfifo(fifo)
        for path, reason in ((link, "a symbolic link, refused"), (fifo, "not a regular file")):
            with self.subTest(reason):
                done = self.run_runner(self.sim.path, "--cycles", "1", "--trace", path)
                self.assertEqual(done.returncode, 4, done.stderr)
                self.assertIn(f"--trace {path}: {reason}", done.stderr)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertEqual(frames(self.sim.trace), [], "an exchange before the refusal")

    def test_bad_trace_options_are_refused_before_anything_runs(self):
        host = os.path.join(self.dir, "host.trace")
        for args, said in (
                (["--trace-max", "1MB"], "--trace-max is for --trace"),
                (["--trace", host, "--trace-max", "1.5MB"], "--trace-max needs a size"),
                (["--trace", host, "--trace-max", "999"], "--trace-max needs a size"),
                (["--trace", host, "--trace", host], "--trace given twice"),
                (["--trace", ""], "--trace needs a file name")):
            with self.subTest(args):
                done = self.run_runner(self.sim.path, "--cycles", "1", *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(said, done.stderr)
        self.assertFalse(os.path.exists(host))
        self.assertEqual(frames(self.sim.trace), [])

    def test_trace_max_cuts_the_trace_off_with_one_line(self):
        host = os.path.join(self.dir, "host.trace")
        done = self.run_runner(self.sim.path, "--cycles", "3", "--trace", host,
                               "--trace-max", "2k")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(host, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertLessEqual(os.path.getsize(host), 2000)
        stops = [l for l in lines if "trace stopped" in l]
        self.assertEqual(len(stops), 1, lines)
        self.assertEqual(lines[-1], stops[0])
        self.assertRegex(stops[0], r" lnk  trace stopped: the next line would take it past its "
                                   r"limit of 2000 bytes$")
        # The run itself went on: the simulator saw every cycle's exchanges.
        self.assertGreater(len(frames(self.sim.trace)), len(lines))


if __name__ == "__main__":
    unittest.main()
