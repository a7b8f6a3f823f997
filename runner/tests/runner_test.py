"""quilmark-autotest end to end against quilmark-sim on a pseudo-terminal.

Each test starts its own simulator (by PID) with a control socket, runs the runner as a separate
process and checks its exit status and reports: the failure counts by code against the
simulator's own fault counters, the JSON report against its schema, the JUnit file with
junitparser, the CSV rows, the HTML page and the log's time stamps.
"""

import csv
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest
import urllib.request
from html.parser import HTMLParser

import jsonschema
from junitparser import JUnitXml

AUTOTEST = os.environ["QM_AUTOTEST"]
SIM = os.environ["QM_SIM"]
SCHEMA = os.environ["QM_SCHEMA"]
SCHEMA_DIR = os.path.dirname(SCHEMA)
# A reader whose reply never ends (the link's benchmark tool).
DRIP_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "link", "bench",
                         "drip_peer.py")

ISO_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ")


def report_files(folder, name):
    """The report, JUnit, CSV, HTML and log files of the run called name."""
    return {k: os.path.join(folder, f"{name}.{k}") for k in ("json", "xml", "csv", "html", "log")}


def report_options(f):
    return ["--report", f["json"], "--junit", f["xml"], "--csv", f["csv"], "--html", f["html"],
            "--log", f["log"]]


def load_report(f, schema):
    with open(f["json"]) as j:
        report = json.load(j)
    jsonschema.validate(report, schema)
    return report


class HtmlPage(HTMLParser):
    """What a report page shows: its verdict banner, the codes of its legend, its links and its
    sparklines, read with the standard library's parser (which fails on nothing, so the checks
    are on what it found)."""

    def __init__(self, text):
        super().__init__()
        self.verdict = None
        self.legend = []
        self.links = []
        self.sparklines = 0
        self._in_verdict = False
        self._legend_tables = 0
        self._cell = None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "p" and "verdict" in classes:
            self._in_verdict = True
        if tag == "table" and "legend" in classes:
            self._legend_tables += 1
        if tag == "td" and self._legend_tables:
            self._cell = self._cell if self._cell is not None else ""
        if tag == "a" and "href" in a:
            self.links.append(a["href"])
        if tag == "svg" and "error rate over the run" == a.get("aria-label"):
            self.sparklines += 1

    def handle_endtag(self, tag):
        if tag == "p":
            self._in_verdict = False
        if tag == "table":
            self._legend_tables = max(self._legend_tables - 1, 0)
        if tag == "tr":
            self._cell = None

    def handle_data(self, data):
        if self._in_verdict and self.verdict is None:
            self.verdict = data.split()[0]
        if self._cell == "" and data.strip():
            self._cell = data.strip()
            self.legend.append(self._cell)


def sequence_with_values(folder):
    """The built-in ICC test as a sequence file with a plain and a secret variable."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "sequence", "builtin", "icc.toml")) as f:
        text = f.read()
    path = os.path.join(folder, "values.toml")
    with open(path, "w") as f:
        f.write(text + '\n[vars]\nfile = "01"\npin = { value = "0000", secret = true }\n')
    return path


def sha256sum(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True,
                          check=True).stdout.split()[0]


def files_under(folder):
    """Every file under folder (links not followed) with its bytes, by its relative path."""
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), folder)] = f.read()
    return found


RUN_FOLDER = re.compile(r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ(-[1-9]\d?)?$")


def run_folders(out):
    """The run folders under an --out folder, oldest first, and where latest points."""
    runs = [n for n in os.listdir(out)
            if RUN_FOLDER.match(n) and not os.path.islink(os.path.join(out, n))]
    return sorted(runs, key=lambda n: (n[:20], int(n[21:] or 1))), os.readlink(
        os.path.join(out, "latest"))


def wait_for(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Sim:
    def __init__(self, folder, link=None, name="sim"):
        self.control_path = os.path.join(folder, name + ".sock")
        self.proc = subprocess.Popen(
            [SIM, "--auto-reinsert", "--control", self.control_path,
             *(["--link", link] if link else [])],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.path = self.proc.stdout.readline().strip()
        if link:
            self.path = link
        deadline = time.monotonic() + 10
        while not os.path.exists(self.control_path) and time.monotonic() < deadline:
            time.sleep(0.01)

    def control(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.control_path)
            s.sendall((line + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        answer = answer.decode().strip()
        if not answer.startswith("OK"):
            raise AssertionError(f"{line!r}: {answer}")
        return answer

    def fault_counts(self):
        # "OK commands=N total=N KIND=N ..."
        fields = self.control("faults").split()[1:]
        return {k: int(v) for k, v in (f.split("=") for f in fields)}

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def free_tcp_port():
    """A loopback port where nothing listens (until someone binds it)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TcpBridge:
    """A raw TCP server on 127.0.0.1:port carrying the bytes of its client to and from a serial
    device at 9600 baud (the simulator's terminal): a network reader as socket:// names it."""

    def __init__(self, device, port):
        self.listener = socket.create_server(("127.0.0.1", port))
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attributes = termios.tcgetattr(self.fd)
        attributes[4] = attributes[5] = termios.B9600
        termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        self.wake_read, self.wake_write = os.pipe()
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        client = None
        try:
            while True:
                watched = [self.wake_read, self.listener, self.fd] + ([client] if client else [])
                ready = select.select(watched, [], [])[0]
                if self.wake_read in ready:
                    return
                if self.listener in ready:
                    if client:
                        client.close()
                    client = self.listener.accept()[0]
                if self.fd in ready:
                    data = os.read(self.fd, 4096)
                    if client:
                        client.sendall(data)
                if client and client in ready:
                    data = client.recv(4096)
                    if data:
                        os.write(self.fd, data)
                    else:
                        client.close()
                        client = None
        except OSError:
            return
        finally:
            if client:
                client.close()

    def stop(self):
        os.write(self.wake_write, b"x")
        self.thread.join(timeout=10)
        for fd in (self.fd, self.wake_read, self.wake_write):
            os.close(fd)
        self.listener.close()


class RunnerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.sim = Sim(self.dir)
        with open(SCHEMA) as f:
            self.schema = json.load(f)

    def tearDown(self):
        self.sim.stop()
        self.folder.cleanup()

    def files(self, name):
        return report_files(self.dir, name)

    def run_runner(self, test, *args, name="run", timeout=120):
        f = self.files(name)
        tick = [] if "--tick-ms" in args else ["--tick-ms", "0"]  # each option once
        cmd = [AUTOTEST, "--port", self.sim.path, "--test", test, *tick, *report_options(f),
               *args]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        return done, self.load(f)

    def load(self, f):
        return load_report(f, self.schema)

    def step(self, report, name):
        return next(s for s in report["steps"] if s["name"] == name)

    def test_failure_counts_by_code_equal_the_simulators_fault_counts(self):
        # Faults on one command each, so every code belongs to one step; set after the runner's
        # init would be a race, so the init command is simply never matched.
        for rule in ("nak every 3 cmd C81", "refuse 99 every 4 cmd C80",
                     "badbcc every 5 cmd C30", "garbage every 7 cmd C22",
                     "empty every 6 cmd C10"):
            self.sim.control("fault " + rule)
        done, report = self.run_runner("icc", "--cycles", "40")
        self.assertEqual(done.returncode, 0, done.stderr)
        faults = self.sim.fault_counts()
        expected = {  # step -> (link code or refusal code, fault kind)
            "power-on": ("-4", "nak"),
            "eject": ("-5", "badbcc"),
            "entry": ("-4", "garbage"),
            "poll": ("-3", "empty"),
        }
        for step, (code, kind) in expected.items():
            with self.subTest(step=step):
                s = self.step(report, step)
                self.assertGreater(faults.get(kind, 0), 0)
                self.assertEqual(s["failures"][code], faults[kind])
                self.assertEqual(s["failed"], faults[kind])
        self.assertEqual(self.step(report, "power-down")["negative_codes"], {"99": faults["refuse"]})
        self.assertEqual(self.step(report, "power-down")["failed"], 0)
        self.assertEqual(sum(s["attempts"] for s in report["steps"]), report["exchanges"])
        self.assertEqual(report["cycles"], 40)
        self.assertEqual(report["test"], "icc")
        self.assertEqual(report["port"], self.sim.path)
        self.assertGreater(report["failed_cycles"], 0)

        f = self.files("run")
        # JUnit: one test case per step, then the cycles and the run; without a limit the run
        # passes, and no failed exchange of it fails a case.
        self.assertEqual((report["verdict"], report["max_error_rate"]), ("pass", None))
        xml = JUnitXml.fromfile(f["xml"])
        cases = {case.name: case for suite in xml for case in suite}
        self.assertEqual(sorted(cases),
                         sorted([s["name"] for s in report["steps"]] + ["cycles", "run"]))
        self.assertTrue(all(case.is_passed for case in cases.values()))
        # CSV: a header, then one row per cycle; the failed rows add up.
        with open(f["csv"]) as c:
            rows = list(csv.DictReader(c))
        self.assertEqual(len(rows), 40)
        self.assertEqual([int(r["cycle"]) for r in rows], list(range(1, 41)))
        self.assertEqual(sum(int(r["failed"]) for r in rows), report["failed_cycles"])
        # HTML: self-contained, with charts.
        with open(f["html"]) as h:
            html = h.read()
        self.assertIn("<svg", html)
        self.assertNotIn("<script", html)
        self.assertIsNone(re.search(r"(src|href)=\"?https?:", html))
        # Log: every line time-stamped; the test's own error lines are there.
        with open(f["log"], encoding="utf-8") as g:
            lines = g.read().splitlines()
        self.assertTrue(all(ISO_LINE.match(line) for line in lines))
        self.assertTrue(any("Error1(Send entry card command)!" in line for line in lines))

    def test_each_bound_ends_the_run_as_documented(self):
        # (test, options, faults, exit status, stop reason, cycles or None)
        cases = [
            ("mag", ["--cycles", "3"], [], 0, "cycles", 3),
            ("rf", ["--cycles", "2"], [], 0, "cycles", 2),
            ("icc", ["--duration", "2s", "--tick-ms", "1"], [], 0, "duration", None),
            ("icc", ["--stop-on-error", "--cycles", "50"], ["refuse 61 always cmd C81"], 1,
             "stop-on-error", 1),
            ("icc", ["--cycles", "2", "--max-error-rate", "50"], ["refuse 61 always cmd C81"], 1,
             "cycles", 2),
            ("icc", ["--cycles", "2", "--max-error-rate", "100"], ["refuse 61 always cmd C81"], 0,
             "cycles", 2),
        ]
        for i, (test, args, rules, status, reason, cycles) in enumerate(cases):
            with self.subTest(test=test, args=args, faults=rules):
                self.sim.control("fault clear")
                for rule in rules:
                    self.sim.control("fault " + rule)
                started = time.monotonic()
                done, report = self.run_runner(test, *args, name=f"bound{i}")
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertEqual(report["stop_reason"], reason)
                if cycles is not None:
                    self.assertEqual(report["cycles"], cycles)
                if reason == "duration":
                    self.assertGreaterEqual(time.monotonic() - started, 2)
                    self.assertGreaterEqual(report["elapsed_s"], 2)
                    # A cycle that keeps its pace ends whole: the duration cuts only a runaway.
                    self.assertFalse(report["interrupted"], done.stdout + done.stderr)
                    self.assertGreater(report["cycles"], 0)
                if not rules:
                    self.assertEqual(report["failed_cycles"], 0, done.stdout)
                if test == "rf":
                    # The key never reaches a report.
                    self.assertEqual(self.step(report, "load-key")["command"], "CQ5************")
                    for k in ("json", "xml", "html", "log"):
                        with open(self.files(f"bound{i}")[k], encoding="utf-8") as g:
                            self.assertNotIn("7A3C95E1D04B", g.read(), k)
                if test == "mag":
                    self.assertEqual([t["good"] for t in report["tracks"]], [3, 3, 3])
                    self.assertEqual(report["feed_speeds"], {"500": 3})
                    # The feed speed query is counted as a step of its own, after the table's.
                    speed = report["steps"][-1]
                    self.assertEqual((speed["name"], speed["command"], speed["attempts"],
                                      speed["positive"]), ("speed", "CU0", 3, 3))
                self.assertIn("ended by " + reason, done.stdout)
                # The verdict follows the exit status; JUnit fails the case that says why.
                verdict = "pass" if status == 0 else "fail"
                limit = float(args[args.index("--max-error-rate") + 1]) \
                    if "--max-error-rate" in args else None
                self.assertEqual((report["verdict"], report["max_error_rate"]), (verdict, limit))
                self.assertIn(verdict.upper() + ": " + report["verdict_reason"], done.stdout)
                suites = list(JUnitXml.fromfile(self.files(f"bound{i}")["xml"]))
                self.assertEqual([s.name for s in suites],
                                 [f"quilmark.{test}.{self.sim.path}@{socket.gethostname()}"])
                failed = sorted(c.name for c in suites[0] if not c.is_passed)
                if status == 0:
                    self.assertEqual(failed, [])
                elif reason == "stop-on-error":
                    self.assertEqual(failed, ["run"])
                else:
                    self.assertIn("over the limit of 50 %", report["verdict_reason"])
                    self.assertEqual(failed, ["cycles", "power-on"])

    def test_a_stop_request_cancels_the_exchange_under_way_and_every_report_is_written(self):
        # The third power-on's reply comes 30 s late, the first is refused (a failed cycle);
        # the signal comes while the runner waits for the late one. The cancelled exchange is
        # not counted, the interrupted cycle is judged in neither the CSV nor the report, and an
        # output that cannot be written at the end wins over the signal's status.
        cases = [  # (signal, a folder planted at the report's name, exit status)
            (signal.SIGINT, False, 130),
            (signal.SIGTERM, False, 143),
            (signal.SIGINT, True, 4),
        ]
        for sig, plant, status in cases:
            with self.subTest(signal=sig, plant=plant):
                self.sim.control("fault clear")
                self.sim.control("faults reset")
                self.sim.control("fault refuse 61 once cmd C81")
                self.sim.control("fault delay-resp 30000 every 3 cmd C81")
                f = self.files(f"sig{int(sig)}{int(plant)}")
                proc = subprocess.Popen(
                    [AUTOTEST, "--port", self.sim.path, "--test", "icc", *report_options(f)],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                wait_for(lambda: self.sim.fault_counts().get("delay-resp", 0) >= 1,
                         "the late reply")
                if plant:
                    os.mkdir(f["json"])
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, status, out + err)
                name = "SIGINT" if sig == signal.SIGINT else "SIGTERM"
                self.assertIn(f"Stopped by {name} in cycle 3: the exchange under way was "
                              "cancelled", read_text(f["log"]))
                with open(f["csv"]) as c:
                    rows = list(csv.DictReader(c))
                self.assertEqual([(r["end"], r["failed"]) for r in rows],
                                 [("done", "1"), ("done", "0"), ("interrupted", "0")])
                for k in ("xml", "html"):
                    self.assertGreater(os.path.getsize(f[k]), 0, k)
                if plant:
                    self.assertIn(f"--report {f['json']}: not a regular file", err)
                    continue
                report = self.load(f)
                self.assertEqual((report["stop_reason"], report["signal"], report["interrupted"]),
                                 ("signal", int(sig), True))
                self.assertEqual((report["cycles"], report["failed_cycles"]), (2, 1))
                self.assertEqual(self.step(report, "power-on")["failed"], 0)
                self.assertEqual(self.step(report, "power-on")["attempts"], 2)

    def test_a_stop_request_ends_a_reply_that_drips_without_end(self):
        # A reader that answers a poll with STX and then a byte every 0.5 s, at 9600 baud: the
        # link's own deadline would end the init exchange after 7 s; the signal ends it now.
        link = os.path.join(self.dir, "drip")
        peer = subprocess.Popen([sys.executable, DRIP_PEER, link], stdout=subprocess.PIPE,
                                text=True)
        proc = None
        try:
            peer.stdout.readline()  # the peer's terminal, published at link
            f = self.files("drip")
            proc = subprocess.Popen(
                [AUTOTEST, "--port", link, "--baud", "9600", "--test", "icc",
                 *report_options(f)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            wait_for(lambda: " Set " in read_text(f["log"]), "the Set line")
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 130, out + err)
            self.assertIn("Stopped by SIGINT: the exchange under way was cancelled",
                          read_text(f["log"]))
            report = self.load(f)
            self.assertEqual((report["stop_reason"], report["cycles"]), ("signal", 0))
            for k in ("xml", "csv", "html"):
                self.assertGreater(os.path.getsize(f[k]), 0, k)
        finally:
            if proc and proc.poll() is None:  # by PID, only when it failed to end
                proc.kill()
                proc.communicate()
            peer.send_signal(signal.SIGTERM)
            peer.communicate(timeout=10)

    def test_why_the_port_did_not_open_is_on_stderr_and_in_the_log(self):
        # The console's reason line for a missing, a busy and a forbidden port.
        os.chmod(self.dir, 0o755)
        logs = os.path.join(self.dir, "logs")
        os.mkdir(logs)
        os.chmod(logs, 0o777)
        holder = os.open(self.sim.path, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            missing = os.path.join(self.dir, "none")
            cases = [  # (what, port, prefix, the reason line's start)
                ("missing", missing, [], f"    Reason    : not found: {missing} does not exist"),
                ("busy", self.sim.path, [],
                 f"    Reason    : busy: {self.sim.path} is held by python3 (PID {os.getpid()})"),
            ]
            if os.geteuid() == 0:  # root may open the terminal anyway
                cases.append(("denied", self.sim.path, nobody,
                              f"    Reason    : permission denied: {self.sim.path}"))
            for what, port, prefix, reason in cases:
                with self.subTest(what):
                    log = os.path.join(logs, what + ".log")
                    done = subprocess.run(
                        [*prefix, AUTOTEST, "--port", port, "--test", "icc", "--log", log],
                        capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 3, done.stderr)
                    self.assertIn(f"{port}: the port did not open\n{reason}", done.stderr)
                    self.assertRegex(read_text(log), rf"Set .*-\( ERROR \)\n{ISO_LINE.pattern[1:]}"
                                                     f"{re.escape(reason)}")
        finally:
            os.close(holder)

    def test_a_reader_that_does_not_answer_the_init_command_is_waited_for(self):
        # With --reconnect (the default) as after an outage, within --reconnect-timeout; with
        # --no-reconnect the run ends at once.
        cases = [  # (options, fault on the init command, exit status, stop reason, log line)
            ([], "nak once cmd C00", 0, "cycles", "Reconnected to "),
            (["--reconnect-timeout", "1s"], "nak always cmd C00", 3, "reconnect-timeout",
             "not back within 1s (--reconnect-timeout): the run ends"),
            (["--no-reconnect"], "nak once cmd C00", 3, "port", None),
        ]
        env = dict(os.environ, QM_RECONNECT_POLL_MS="20")
        for i, (args, rule, status, reason, line) in enumerate(cases):
            with self.subTest(args=args, fault=rule):
                self.sim.control("fault clear")
                self.sim.control("fault " + rule)
                f = self.files(f"init{i}")
                done = subprocess.run(
                    [AUTOTEST, "--port", self.sim.path, "--test", "icc", "--tick-ms", "0",
                     "--cycles", "2", *report_options(f), *args],
                    capture_output=True, text=True, timeout=60, env=env)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                report = self.load(f)
                self.assertEqual(report["stop_reason"], reason)
                self.assertEqual(report["cycles"], 2 if status == 0 else 0)
                log = read_text(f["log"])
                self.assertIn("the reader did not answer the init command (-4)", done.stderr)
                waits = log.count("did not answer the init command at start: waiting for it")
                self.assertEqual(waits, 0 if "--no-reconnect" in args else 1)
                if line:
                    self.assertIn(line, log)

    def test_a_network_reader_refused_at_start_is_waited_for(self):
        # Nothing listens at the reader's address at start (a ser2net that starts after the
        # runner): with --reconnect (the default) it is waited for as after an outage and the run
        # goes on once a server is there; within --reconnect-timeout, or with --no-reconnect at
        # once, the run ends with exit status 3. Each says why the port did not open.
        env = dict(os.environ, QM_RECONNECT_POLL_MS="20")
        cases = [  # (options, a server comes, exit status, stop reason, log line)
            ([], True, 0, "cycles", "Reconnected to "),
            (["--reconnect-timeout", "1s"], False, 3, "reconnect-timeout",
             "not back within 1s (--reconnect-timeout): the run ends"),
            (["--no-reconnect"], False, 3, "port", None),
        ]
        for i, (args, comes, status, reason, line) in enumerate(cases):
            with self.subTest(args=args):
                port = free_tcp_port()
                url = f"socket://127.0.0.1:{port}"
                f = self.files(f"net{i}")
                proc = subprocess.Popen(
                    [AUTOTEST, "--port", url, "--test", "icc", "--tick-ms", "0", "--cycles", "2",
                     *report_options(f), *args],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                bridge = None
                try:
                    if comes:
                        wait_for(lambda: "did not open at start: waiting" in read_text(f["log"]),
                                 "the wait line")
                        bridge = TcpBridge(self.sim.path, port)
                    out, err = proc.communicate(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                    if bridge:
                        bridge.stop()
                self.assertEqual(proc.returncode, status, out + err)
                report = self.load(f)
                self.assertEqual(report["stop_reason"], reason)
                self.assertEqual(report["cycles"], 2 if status == 0 else 0)
                self.assertIn(f"{url}: the port did not open\n    Reason    : cannot reach {url} "
                              f"(open: connection refused by 127.0.0.1:{port}", err)
                log = read_text(f["log"])
                # The refusal once however often it was tried again.
                self.assertEqual(log.count("Reason    : cannot reach"), 1)
                waits = log.count(f"{url} did not open at start: waiting for it as after an outage")
                self.assertEqual(waits, 0 if "--no-reconnect" in args else 1)
                if line:
                    self.assertIn(line, log)

    def test_a_port_name_that_is_no_utf8_reaches_every_report(self):
        # A link named with a byte that is no UTF-8 and an escape sequence, to the reader's pty.
        name = os.fsdecode(b"r\xff\x1b[31m")
        link = os.path.join(self.dir, name)
        os.symlink(self.sim.path, link)
        f = self.files("odd")
        done = subprocess.run([AUTOTEST, "--port", link, "--test", "icc", "--tick-ms", "0",
                               "--cycles", "1", *report_options(f)],
                              capture_output=True, timeout=60)
        out = done.stdout.decode("utf-8")  # strict: valid UTF-8
        self.assertEqual(done.returncode, 0, out + done.stderr.decode("utf-8", "replace"))
        shown = os.path.join(self.dir, "r\\xFF")
        self.assertEqual(self.load(f)["port"], shown + "\x1b[31m")
        suite = next(iter(JUnitXml.fromfile(f["xml"])))
        self.assertEqual({p.name: p.value for p in suite.properties()}["port"],
                         shown + "\u241b[31m")
        self.assertIn(f"on {shown}\u241b[31m at 9600 baud", read_text(f["html"]))
        self.assertIn(f"icc on {shown}\u241b[31m at 9600 baud", out)
        self.assertNotIn("\x1b", out)

    def test_reports_name_the_reader_and_merge_builds_the_rack_summary(self):
        # Two real runs, one passing and one over its limit, each in a reader's folder of a
        # rack-like tree, a third folder with a broken report.json; --merge builds the summary.
        rack = os.path.join(self.dir, "rack")
        runs = [("bench-3/slot-1", "slot-1", [], "pass"),
                ("bench-3/slot-2", "slot-2", ["--max-error-rate", "10"], "fail")]
        for reader, folder, args, verdict in runs:
            os.makedirs(os.path.join(rack, folder))
            self.sim.control("fault clear")
            if verdict == "fail":
                self.sim.control("fault nak every 2 cmd C881")
            out = os.path.join(rack, folder)
            done = subprocess.run(
                [AUTOTEST, "--port", self.sim.path, "--test", "rf", "--tick-ms", "0",
                 "--cycles", "6", "--id", reader, "--operator", "Ann Lee", "--key",
                 "11 22 33 44 55 66", "--report", os.path.join(out, "report.json"),
                 "--html", os.path.join(out, "report.html"), "--log",
                 os.path.join(out, "run.log"), *args],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0 if verdict == "pass" else 1, done.stderr)
            report = load_report({"json": os.path.join(out, "report.json")}, self.schema)
            self.assertEqual(report["verdict"], verdict)
            self.assertEqual((report["reader"]["id"], report["reader"]["port"],
                              report["reader"]["device"], report["reader"]["init_reply"]),
                             (reader, self.sim.path, os.path.realpath(self.sim.path), "P0000"))
            self.assertEqual((report["host"], report["operator"]),
                             (socket.gethostname(), "Ann Lee"))
            self.assertIn("--key '************'", report["command_line"])
            log = read_text(os.path.join(out, "run.log"))
            self.assertNotIn("112233445566", log.replace(" ", ""))
            self.assertIn(f"reader {reader} on {self.sim.path}", log)
            if verdict == "fail":
                # A NAK of the field on is the root; the refusals after it are knock-on.
                self.assertGreater(report["knock_on"], 0)
                self.assertEqual(report["root_faults"],
                                 self.step(report, "field-on")["failures"]["-4"] +
                                 sum(s["negative"] - s["knock_on"] for s in report["steps"]))
            page = HtmlPage(read_text(os.path.join(out, "report.html")))
            self.assertEqual(page.verdict, verdict.upper())
            self.assertTrue({"-1", "-2", "-3", "-4", "-5", "-6", "-7", "71", "72"}
                            <= set(page.legend), page.legend)
        os.makedirs(os.path.join(rack, "slot-3"))
        broken = os.path.join(rack, "slot-3", "report.json")
        with open(broken, "w") as f:
            f.write('{"format": "quilmark-autotest-report/2", "verdict": ')
        summary = os.path.join(self.dir, "summary")
        os.mkdir(summary)
        done = subprocess.run([AUTOTEST, "--merge", rack, "--out", summary],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(f"--merge {broken}: not a JSON object", done.stderr)
        with open(os.path.join(SCHEMA_DIR, "summary.schema.json")) as f:
            summary_schema = json.load(f)
        with open(os.path.join(summary, "summary.json")) as f:
            merged = json.load(f)
        jsonschema.validate(merged, summary_schema)
        self.assertEqual((merged["verdict"], merged["readers"], merged["failed_readers"]),
                         ("fail", 3, 2))
        self.assertEqual([(r["id"], r["verdict"]) for r in merged["rows"]],
                         [("bench-3/slot-1", "pass"), ("bench-3/slot-2", "fail"),
                          ("slot-3", "fail")])
        self.assertEqual(merged["rows"][0]["page"], "../rack/slot-1/report.html")
        page = HtmlPage(read_text(os.path.join(summary, "summary.html")))
        self.assertEqual(page.verdict, "FAIL")
        for link in page.links:
            self.assertTrue(os.path.isfile(os.path.join(summary, link)), link)
        self.assertEqual(len(page.links), 2)
        self.assertEqual(page.sparklines, 3)
        # The passing reader alone: the rack passes.
        done = subprocess.run([AUTOTEST, "--merge", os.path.join(rack, "slot-1"), "--out",
                               summary], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_secret_from_a_file_or_a_credential_stays_off_the_command_line(self):
        # A secret given by a file of one's own or by a service's credential: in no report, log
        # or metric, nor in /proc/PID/cmdline; a file others may read is refused; a secret on the
        # command line still works and is warned about once.
        sequence = sequence_with_values(self.dir)
        secret = os.path.join(self.dir, "pin")
        credentials = os.path.join(self.dir, "credentials")
        os.mkdir(credentials, 0o700)
        for path in (secret, os.path.join(credentials, "quilmark-pin")):
            with open(path, "w") as f:
                f.write("Kq7vZ-secret\n")
            os.chmod(path, 0o600)
        cases = [("file", ["--set-file", "pin=" + secret], {}),
                 ("credential", ["--set-file", "pin=quilmark-pin"],
                  {"CREDENTIALS_DIRECTORY": credentials})]
        for name, given, env in cases:
            with self.subTest(given=name):
                out = os.path.join(self.dir, "out-" + name)
                err = os.path.join(self.dir, name + ".stderr")
                with open(err, "w") as e:
                    proc = subprocess.Popen(
                        [AUTOTEST, "--port", self.sim.path, "--sequence", sequence, *given,
                         "--tick-ms", "0", "--duration", "2s", "--out", out,
                         "--metrics-listen", ":0"], stdout=subprocess.DEVNULL, stderr=e,
                        env={**os.environ, "QM_METRICS_LINGER_MS": "0", **env})
                wait_for(lambda: "/metrics" in read_text(err), "the metrics address")
                with open(f"/proc/{proc.pid}/cmdline", "rb") as c:
                    self.assertNotIn(b"Kq7vZ-secret", c.read())
                url = read_text(err).split("metrics at ", 1)[1].split()[0]
                with urllib.request.urlopen(url, timeout=5) as r:
                    self.assertNotIn(b"Kq7vZ-secret", r.read())
                self.assertEqual(proc.wait(timeout=60), 0, read_text(err))
                self.assertNotIn("a secret on the command line", read_text(err))
                run = os.path.join(out, "latest")
                report = load_report({"json": os.path.join(run, "report.json")}, self.schema)
                self.assertEqual(report["values"], {"pin": "***"})
                self.assertGreater(report["cycles"], 0)
                for file, text in files_under(run).items():
                    self.assertNotIn(b"Kq7vZ-secret", text, file)

        os.chmod(secret, 0o640)
        done = subprocess.run([AUTOTEST, "--port", self.sim.path, "--sequence", sequence,
                               "--set-file", "pin=" + secret, "--cycles", "1"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn(secret + ": its group or others may read it", done.stderr)

        done = subprocess.run([AUTOTEST, "--port", self.sim.path, "--sequence", sequence,
                               "--set", "pin=Kq7vZ-secret", "--set", "file=9F", "--tick-ms", "0",
                               "--cycles", "1"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.count("a secret on the command line"), 1, done.stderr)
        self.assertIn("--set pin: a secret on the command line", done.stderr)

    def test_every_run_into_one_out_folder_is_kept_and_names_what_it_ran_with(self):
        # Two runs into one --out: each in a folder of its own (the second never touches the
        # first's 4 cycles), latest on the second; --keep 1 leaves the newest alone; --merge of
        # the --out folder is its newest run. The report names the sequence file with the SHA-256
        # of its bytes and the values: the plain one shown, the secret one masked, also in the
        # command line, and the secret's value nowhere.
        out = os.path.join(self.dir, "out")
        sequence = sequence_with_values(self.dir)

        def run(cycles, *more):
            done = subprocess.run(
                [AUTOTEST, "--port", self.sim.path, "--sequence", sequence, "--set", "file=9F",
                 "--set", "pin=Kq7vZ-secret", "--tick-ms", "0", "--cycles", str(cycles), "--out", out,
                 *more], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            return os.path.join(out, run_folders(out)[1])

        first = run(4)
        kept = files_under(first)
        self.assertEqual(sorted(kept), ["cycles.csv", "junit.xml", "report.html", "report.json",
                                        "run.log"])
        second = run(3)
        runs, latest = run_folders(out)
        self.assertEqual([os.path.join(out, r) for r in runs], [first, second])
        self.assertEqual(latest, os.path.basename(second))
        self.assertEqual(files_under(first), kept, "the first run as it ended")
        for folder, cycles in ((first, 4), (second, 3)):
            report = load_report({"json": os.path.join(folder, "report.json")}, self.schema)
            self.assertEqual(report["cycles"], cycles)
            self.assertEqual(report["sequence_file"],
                             {"path": sequence, "sha256": sha256sum(sequence)})
            self.assertIsNone(report["rack_file"])
            self.assertEqual(report["values"], {"file": "9F", "pin": "***"})
            self.assertIn("--set file=9F --set 'pin=***'", report["command_line"])
            page = read_text(os.path.join(folder, "report.html"))
            self.assertIn(sha256sum(sequence), page)
            for name, text in files_under(folder).items():
                self.assertNotIn(b"Kq7vZ-secret", text, name)

        summary = os.path.join(self.dir, "summary")
        os.mkdir(summary)
        done = subprocess.run([AUTOTEST, "--merge", out, "--out", summary],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(summary, "summary.json")) as f:
            self.assertEqual([r["cycles"] for r in json.load(f)["rows"]], [3])

        # What --keep removes: run folders alone, never through a link. A link in an old run
        # goes as a link; a link with a run's name, and a folder of another name, stay.
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere)
        with open(os.path.join(elsewhere, "precious"), "w") as f:
            f.write("x")
        os.symlink(elsewhere, os.path.join(first, "link"))
        os.symlink(elsewhere, os.path.join(out, "2000-01-01T00-00-00Z"))
        os.mkdir(os.path.join(out, "notes"))
        # A run refused before its first exchange removes none.
        done = subprocess.run(
            [AUTOTEST, "--port", self.sim.path, "--test", "icc", "--out", out, "--keep", "1",
             "--metrics-file", os.path.join(self.dir, "no-folder", "m.prom")],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 4, done.stderr)
        self.assertLessEqual({os.path.basename(first), os.path.basename(second)},
                             set(run_folders(out)[0]))
        self.assertEqual(files_under(first), kept)
        third = run(1, "--keep", "1")
        self.assertEqual(run_folders(out), ([os.path.basename(third)], os.path.basename(third)))
        self.assertEqual(sorted(os.listdir(out)), sorted(
            ["2000-01-01T00-00-00Z", "latest", "notes", os.path.basename(third)]))
        self.assertEqual(os.listdir(elsewhere), ["precious"])

    def test_bad_usage_and_missing_port(self):
        cases = [
            ([AUTOTEST, "--test", "icc"], 2),
            ([AUTOTEST, "--port", self.sim.path, "--test", "xyz"], 2),
            ([AUTOTEST, "--port", self.sim.path, "--test", "icc", "--duration", "1h30"], 2),
            ([AUTOTEST, "--port", "rfc2217://host", "--test", "icc"], 2),
            ([AUTOTEST, "--port", os.path.join(self.dir, "none"), "--test", "icc",
              "--cycles", "1"], 3),
        ]
        for cmd, status in cases:
            with self.subTest(cmd=cmd[1:]):
                done = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, status, done.stderr)


class OutputsTest(unittest.TestCase):
    """Every output is checked before the first exchange; what is there is written only when it
    is a regular file, and no two outputs may be one file."""

    KINDS = (("--log", "log"), ("--csv", "csv"), ("--report", "json"), ("--junit", "xml"),
             ("--html", "html"))

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.precious = os.path.join(self.dir, "x")
        with open(self.precious, "w") as f:
            f.write("precious\n")

    def tearDown(self):
        self.folder.cleanup()

    def run_runner(self, *args, port=None, prefix=(), cwd=None):
        return subprocess.run(
            [*prefix, AUTOTEST, "--port", port or os.path.join(self.dir, "no-port"), "--test",
             "icc", "--tick-ms", "0", "--cycles", "1", *args],
            capture_output=True, text=True, timeout=60, cwd=cwd)

    def test_two_outputs_on_one_file_are_refused(self):
        os.symlink(".", os.path.join(self.dir, "here"))
        os.mkdir(os.path.join(self.dir, "sub"))
        os.link(self.precious, os.path.join(self.dir, "hard"))
        cases = [
            ["--report", "x", "--junit", "x"],
            ["--report", "x", "--log", "./x"],
            ["--csv", "x", "--html", "sub/../x"],
            ["--log", "x", "--csv", self.precious],
            ["--report", "x", "--junit", "here/x"],  # through a linked folder
            ["--html", "hard", "--report", "x"],     # a hard link: one file, two names
            ["--junit", "sub/y", "--log", "here/sub/y"],  # a name not there yet
        ]
        for args in cases:
            with self.subTest(args=args):
                done = self.run_runner(*args, cwd=self.dir)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(" are one file", done.stderr)
                for option, path in (args[0:2], args[2:4]):
                    self.assertIn(f"{option} {path}", done.stderr)
                self.assertEqual(read_text(self.precious), "precious\n")
                self.assertFalse(os.path.exists(os.path.join(self.dir, "sub", "y")))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "a private mount namespace for a scratch /dev needs root")
    def test_devices_fifos_links_and_folders_are_refused_and_left_as_they_were(self):
        # The case, --report /dev/stdout --junit /dev/null, in a mount namespace of its
        # own with a scratch /dev (never the machine's): each output option on each kind of name.
        script = """
            mount -t tmpfs qm-dev /dev || exit 90
            mknod -m 666 /dev/null c 1 3 && mkfifo /dev/fifo && mkdir /dev/folder &&
              ln -s /proc/self/fd/1 /dev/stdout && ln -s "$PRECIOUS" /dev/link || exit 91
            for option in --log --csv --report --junit --html; do
              for name in null fifo folder stdout link; do
                "$AUTOTEST" --port "$PORT" --test icc --cycles 1 $option /dev/$name \
                  >"$OUT" 2>>"$ERR"
                echo "$option $name $? $(stat -c %F /dev/$name)"
              done
            done
        """
        env = dict(os.environ, AUTOTEST=AUTOTEST, PRECIOUS=self.precious,
                   PORT=os.path.join(self.dir, "no-port"), OUT=os.path.join(self.dir, "out"),
                   ERR=os.path.join(self.dir, "err"))
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               script], capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        kinds = {"null": "character special file", "fifo": "fifo", "folder": "directory",
                 "stdout": "symbolic link", "link": "symbolic link"}
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 25, done.stdout)
        errors = read_text(os.path.join(self.dir, "err"))
        for line in lines:
            option, name, status, kind = line.split(" ", 3)
            with self.subTest(option=option, name=name):
                self.assertEqual((status, kind), ("4", kinds[name]))
                self.assertRegex(errors, rf"{option} /dev/{name}: (not a regular file|a symbolic "
                                         "link, refused)")
        self.assertEqual(read_text(self.precious), "precious\n")

    def test_an_unwritable_output_ends_the_run_before_the_first_exchange(self):
        # A read-only folder, for a user who is not root (root may write anyway): the runner runs
        # as nobody where the test runs as root, on the simulator's terminal opened up for it.
        sim = Sim(self.dir)
        try:
            os.chmod(self.dir, 0o755)
            os.chmod(sim.path, 0o666)
            readonly = os.path.join(self.dir, "ro")
            os.mkdir(readonly, 0o555)
            nobody = (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
                      if os.geteuid() == 0 else [])
            cases = [(option, os.path.join(readonly, "out." + ext), nobody)
                     for option, ext in self.KINDS]
            cases.append(("--report", os.path.join(self.dir, "missing", "out.json"), []))
            for option, path, prefix in cases:
                with self.subTest(option=option, path=path):
                    done = self.run_runner(option, path, port=sim.path, prefix=prefix)
                    self.assertEqual(done.returncode, 4, done.stdout + done.stderr)
                    self.assertIn(f"{option} {path}: ", done.stderr)
                    self.assertNotIn(".tmp", done.stderr)
                    self.assertEqual(sim.fault_counts()["commands"], 0, "an exchange was made")
                    self.assertEqual(os.listdir(readonly), [])
        finally:
            sim.stop()


    @unittest.skipUnless(shutil.which("prlimit"), "prlimit sets the file size limit")
    def test_a_file_size_limit_fails_the_report_and_stops_the_trace_alone(self):
        # The limit is set by prlimit on the runner alone; SIGXFSZ is left as it comes (the
        # subprocess module gives the child the default action back), so a runner that does not
        # ignore it dies by it. A report past the limit is a full disk's exit status 4 with its
        # message and no temporary file left; a trace past it stops and the run goes on.
        sim = Sim(self.dir)
        try:
            cases = [  # (name, limit, options, cycles, status, message)
                ("report", 8000, ["--report", "f.json", "--html", "f.html"], 3, 4,
                 "quilmark-autotest: --html f.html: File too large"),
                ("trace", 4000, ["--csv", "t.csv", "--trace", "t.trace"], 20, 0,
                 "quilmark-autotest: trace t.trace: File too large; the trace stops here, "
                 "the exchanges go on"),
            ]
            for name, limit, options, cycles, status, message in cases:
                with self.subTest(name):
                    done = subprocess.run(
                        ["prlimit", f"--fsize={limit}", AUTOTEST, "--port", sim.path, "--test",
                         "icc", "--tick-ms", "0", "--cycles", str(cycles), *options],
                        capture_output=True, text=True, timeout=60, cwd=self.dir)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertEqual([f for f in os.listdir(self.dir) if ".tmp" in f], [])
                    first = os.path.join(self.dir, options[1])
                    if name == "report":
                        with open(first) as f:
                            self.assertEqual(json.load(f)["cycles"], cycles, "the report whole")
                    else:
                        self.assertEqual(read_text(first).count("\n"), 1 + cycles, "every row")
                        self.assertLessEqual(os.path.getsize(os.path.join(self.dir, "t.trace")),
                                             limit)
        finally:
            sim.stop()

    @unittest.skipUnless(shutil.which("strace"), "strace shows the system calls")
    def test_a_snapshot_is_on_the_disk_before_its_rename_and_the_rename_after(self):
        # What a power cut needs, seen in the system calls (strace): the temporary file's data
        # handed to the disk, then the rename, then the folder, for every snapshot and the last
        # report alike.
        sim = Sim(self.dir)
        try:
            log = os.path.join(self.dir, "calls")
            # The leak check of a sanitizer build traces the process itself, which strace holds.
            env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                       ":detect_leaks=0")
            done = subprocess.run(
                ["strace", "-f", "-qq", "-y", "-o", log, "-e",
                 "trace=fsync,fdatasync,rename,renameat,renameat2", AUTOTEST, "--port", sim.path,
                 "--test", "icc", "--tick-ms", "1", "--duration", "3s", "--snapshot", "1s",
                 "--report", "f.json"],
                capture_output=True, text=True, timeout=60, cwd=self.dir, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
        finally:
            sim.stop()
        calls = []
        for line in read_text(log).splitlines():
            sync = re.search(r"\bf(?:data)?sync\(\d+<([^>]*)>\) += 0", line)
            rename = re.search(r"\brename(?:at2?)?\(.*\"([^\"]+)\"(?:, \w+)?\) += 0", line)
            if sync:
                calls.append(("sync", os.path.basename(sync.group(1).rstrip("/"))))
            elif rename:
                calls.append(("rename", rename.group(1)))
        renames = [i for i, c in enumerate(calls) if c == ("rename", "f.json")]
        self.assertGreaterEqual(len(renames), 3, calls)  # snapshots, then the report
        folder = os.path.basename(self.dir)
        for i in renames:
            self.assertRegex(calls[i - 1][1], r"^f\.json\.tmp\d+$", calls)
            self.assertEqual(calls[i - 1][0], "sync")
            self.assertEqual(calls[i + 1], ("sync", folder), calls)

    @unittest.skipUnless(os.geteuid() == 0, "another user's file needs root to make")
    def test_the_trace_of_a_key_never_goes_into_another_users_file(self):
        # nobody makes the trace's name first, in a folder of its own, and keeps the file open
        # (here: the test holds the file nobody made). The run's trace is a new file of root's
        # own, 0600; nobody's file keeps what it had, and nobody cannot read the new one.
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        os.chmod(self.dir, 0o755)
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chown(shared, 65534, 65534)
        trace = os.path.join(shared, "rf.trace")
        subprocess.run([*nobody, "sh", "-c", 'echo mine > "$1" && chmod 644 "$1"', "sh", trace],
                       check=True, timeout=10)
        sim = Sim(self.dir)
        try:
            with open(trace) as theirs:
                done = subprocess.run(
                    [AUTOTEST, "--port", sim.path, "--test", "rf", "--key", "A0A1A2A3A4A5",
                     "--tick-ms", "0", "--cycles", "1", "--trace", trace],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(theirs.read(), "mine\n")
            st = os.lstat(trace)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o600))
            self.assertIn('"CQ5A0A1A2A3A4A5"', read_text(trace))
            peek = subprocess.run([*nobody, "cat", trace], capture_output=True, timeout=10)
            self.assertNotEqual(peek.returncode, 0)
            self.assertEqual(peek.stdout, b"")
            self.assertEqual(os.listdir(shared), ["rf.trace"])
            # Where the folder lets no one but its owner replace a file (sticky, as /tmp), the
            # other user's file is refused with the reason before the first exchange.
            sticky = os.path.join(self.dir, "sticky")
            os.mkdir(sticky)
            os.chmod(sticky, 0o1777)
            roots = os.path.join(sticky, "rf.trace")
            with open(roots, "w") as f:
                f.write("root's\n")
            os.chmod(sim.path, 0o666)
            commands = sim.fault_counts()["commands"]
            done = subprocess.run([*nobody, AUTOTEST, "--port", sim.path, "--test", "rf",
                                   "--cycles", "1", "--trace", roots],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 4, done.stderr)
            self.assertIn(f"--trace {roots}: another user's file, which this user may not "
                          "replace", done.stderr)
            self.assertEqual(read_text(roots), "root's\n")
            self.assertEqual(os.listdir(sticky), ["rf.trace"])
            self.assertEqual(sim.fault_counts()["commands"], commands)
        finally:
            sim.stop()


class ReconnectTest(unittest.TestCase):
    """The reader drops out mid-run: its simulator is stopped, and a new one may take its link."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.link = os.path.join(self.dir, "reader")
        self.sims = 0
        self.sim = self.start_sim()
        with open(SCHEMA) as f:
            self.schema = json.load(f)

    def tearDown(self):
        if self.sim:
            self.sim.stop()
        self.folder.cleanup()

    def start_sim(self):
        self.sims += 1
        return Sim(self.dir, link=self.link, name=f"sim{self.sims}")

    def stop_sim(self):
        self.sim.stop()  # by PID; it has removed its link when it has exited
        self.sim = None

    def start_runner(self, name, *args, test="icc"):
        f = report_files(self.dir, name)
        proc = subprocess.Popen(
            [AUTOTEST, "--port", self.link, "--test", test, "--tick-ms", "1", *report_options(f),
             *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, QM_RECONNECT_POLL_MS="20"))
        return proc, f

    def finish(self, proc, f):
        out, err = proc.communicate(timeout=60)
        report = load_report(f, self.schema)
        with open(f["csv"]) as c:
            rows = list(csv.DictReader(c))
        return proc.returncode, out + err, report, rows, read_text(f["log"]).splitlines()

    def csv_rows(self, f):
        return max(read_text(f["csv"]).count("\n") - 1, 0)

    def losses(self, f):
        return read_text(f["log"]).count(" Lost " + self.link)

    def test_two_outages_in_twenty_cycles_reconnect_and_every_cycle_is_run(self):
        proc, f = self.start_runner("twice", "--cycles", "20")
        gaps = []
        for n, after in enumerate((5, 12), start=1):
            wait_for(lambda: self.csv_rows(f) >= after, f"{after} cycles")
            self.stop_sim()
            down = time.monotonic()
            wait_for(lambda: self.losses(f) == n, "the loss line")
            gaps.append(time.monotonic() - down)
            self.sim = self.start_sim()
        status, output, report, rows, log = self.finish(proc, f)

        self.assertEqual(status, 0, output)
        self.assertEqual(report["stop_reason"], "cycles")
        self.assertEqual(report["cycles"], 20)
        self.assertEqual(report["outages"], 2)
        self.assertEqual(report["disconnections"], 2)
        listed = report["disconnection_list"]
        self.assertEqual([d["reconnected"] for d in listed], [True, True])
        for d, gap in zip(listed, gaps):
            self.assertGreaterEqual(d["downtime_s"], gap)
        self.assertAlmostEqual(report["downtime_s"], sum(d["downtime_s"] for d in listed))
        self.assertIn("disconnections 2, downtime", output)
        # The cycles that ended as an outage are the listed ones, and failed.
        outages = [r for r in rows if r["end"] == "outage"]
        self.assertEqual([int(r["cycle"]) for r in outages], [d["cycle"] for d in listed])
        self.assertTrue(all(r["failed"] == "1" for r in outages))
        self.assertEqual(len(rows), 20)

        # The log: the loss, the Set and Init lines of the connection, the reconnect line.
        self.assertTrue(all(ISO_LINE.match(line) for line in log))
        text = [ISO_LINE.sub("", line) for line in log]
        for d in listed:
            lost = text.index(f"Lost {self.link} in cycle {d['cycle']} (the port went away): "
                              "waiting for it to come back")
            back = next(i for i in range(lost, len(text)) if text[i].startswith("Reconnected"))
            self.assertRegex(text[back], rf"^Reconnected to {re.escape(self.link)} after \d+\.\d s$")
            self.assertAlmostEqual(float(text[back].split()[-2]), d["downtime_s"], delta=0.051)
            between = text[lost + 1:back]
            self.assertTrue(any(re.match(r"^\d+: Set .* 9600bps -\( OK \)$", t) for t in between))
            self.assertTrue(any(re.match(r"^\d+: Init Device\.\.\. .*\(OK", t) for t in between))

        # JUnit properties and the HTML chart's marks.
        suite = next(iter(JUnitXml.fromfile(f["xml"])))
        properties = {p.name: p.value for p in suite.properties()}
        self.assertEqual(properties["disconnections"], "2")
        self.assertAlmostEqual(float(properties["downtime_s"]), report["downtime_s"], places=2)
        html = read_text(f["html"])
        self.assertEqual(html.count('class="outage"'), 2)

    def test_a_link_that_stays_lost_ends_the_run_with_every_report(self):
        # (test, options, how the link is lost after two cycles: the simulator stopped or a fault
        # rule, signal to the runner while it waits, exit status, stop reason, log line, Init
        # lines logged after the loss). The magnetic test halts on a failed entry: the outage
        # must still show. A reader that is there but does not answer is tried again and again,
        # its failed Init logged once.
        cases = [
            ("mag", ["--no-reconnect"], "stop", None, 3, "outage",
             "(the port went away): the run ends", 0),
            ("mag", ["--no-reconnect", "--outage", "3"], "nak always cmd C22", None, 3, "outage",
             "(3 failed exchanges in a row): the run ends", 0),
            ("icc", ["--outage", "2", "--reconnect-timeout", "1s"], "nak always", None, 3,
             "reconnect-timeout",
             f"{self.link} not back within 1s (--reconnect-timeout): the run ends", 1),
            ("rf", [], "stop", signal.SIGTERM, 143, "signal", "waiting for it to come back", 0),
        ]
        for i, (test, args, lost, sig, status, reason, line, inits) in enumerate(cases):
            with self.subTest(test=test, args=args, lost=lost, signal=sig):
                if not self.sim:
                    self.sim = self.start_sim()
                proc, f = self.start_runner(f"away{i}", "--cycles", "40", *args, test=test)
                wait_for(lambda: self.csv_rows(f) >= 2, "2 cycles")
                if lost == "stop":
                    self.stop_sim()
                else:
                    self.sim.control("fault " + lost)
                if sig:
                    wait_for(lambda: self.losses(f) == 1, "the loss line")
                    proc.send_signal(sig)
                got, output, report, rows, log = self.finish(proc, f)
                self.assertEqual(got, status, output)
                self.assertEqual(report["stop_reason"], reason)
                self.assertEqual(report["disconnections"], 1)
                self.assertFalse(report["disconnection_list"][0]["reconnected"])
                self.assertEqual(rows[-1]["end"], "outage")
                self.assertTrue(any(l.endswith(line) for l in log), log[-3:])
                self.assertFalse(any("Reconnected" in l for l in log))
                lost_at = next(n for n, l in enumerate(log) if " Lost " in l)
                self.assertEqual(sum("Init Device..." in l for l in log[lost_at:]), inits)
                if reason == "reconnect-timeout":
                    self.assertGreaterEqual(report["disconnection_list"][0]["downtime_s"], 1)
                for k in ("xml", "html"):
                    self.assertGreater(os.path.getsize(f[k]), 0, k)
                if self.sim:
                    self.sim.control("fault clear")
                    if reason == "reconnect-timeout":
                        # Tried again: two failed exchanges, then at least two inits.
                        self.assertGreaterEqual(self.sim.fault_counts()["nak"], 4)


if __name__ == "__main__":
    unittest.main()
