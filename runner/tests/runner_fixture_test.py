"""quilmark-autotest run as a cross build runs it: through the emulator (QM_EMULATOR, Wine)
against the test fixture's simulator on QM_SIM_PORT, its reports written under QM_REPORT_ROOT
(the drive under which the emulator shows this machine's files, "Z:"), checked here.

A short ICC run with every report, a port that is not there and a log folder that is not there
(exit statuses 3 and 4), and Ctrl+C (SIGINT to the emulated process), which must end the run
with every report written.
"""

import csv
import json
import os
import re
import shlex
import signal
import subprocess
import tempfile
import time
import unittest

import jsonschema
from junitparser import JUnitXml

COMMAND = shlex.split(os.environ.get("QM_EMULATOR", "")) + [os.environ["QM_AUTOTEST"]]
PORT = os.environ["QM_SIM_PORT"]
SCHEMA = os.environ["QM_SCHEMA"]
ROOT = os.environ.get("QM_REPORT_ROOT", "Z:" if os.environ.get("QM_EMULATOR") else "")

ISO_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ")
KINDS = ("json", "xml", "csv", "html", "log")


class FixtureRunTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        with open(SCHEMA) as f:
            self.schema = json.load(f)

    def tearDown(self):
        self.folder.cleanup()

    def files(self, name):
        return {k: os.path.join(self.dir, f"{name}.{k}") for k in KINDS}

    def command(self, name, *args, port=PORT, log=None):
        f = self.files(name)
        return COMMAND + ["--port", port, "--test", "icc", "--tick-ms", "0",
                          "--report", ROOT + f["json"], "--junit", ROOT + f["xml"],
                          "--csv", ROOT + f["csv"], "--html", ROOT + f["html"],
                          "--log", log or ROOT + f["log"], *args]

    def report(self, name):
        with open(self.files(name)["json"]) as j:
            report = json.load(j)
        jsonschema.validate(report, self.schema)
        return report

    def test_a_short_run_writes_every_report(self):
        done = subprocess.run(self.command("run", "--cycles", "5"), capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)
        print(done.stdout)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(f"icc on {PORT} at 9600 baud, ended by cycles", done.stdout)

        report = self.report("run")
        self.assertEqual((report["test"], report["port"], report["stop_reason"]),
                         ("icc", PORT, "cycles"))
        self.assertEqual((report["cycles"], report["failed_cycles"], report["interrupted"],
                          report["signal"]), (5, 0, False, 0))
        self.assertEqual(sum(s["attempts"] for s in report["steps"]), report["exchanges"])
        by_name = {s["name"]: s for s in report["steps"]}
        for step in ("entry", "power-on", "power-down", "eject"):
            with self.subTest(step=step):
                self.assertEqual(by_name[step]["attempts"], 5)
                self.assertEqual(by_name[step]["positive"], 5)
                self.assertEqual(by_name[step]["failed"], 0)
        self.assertTrue(report["versions"]["reader_init_reply"])

        f = self.files("run")
        cases = [case for suite in JUnitXml.fromfile(f["xml"]) for case in suite]
        self.assertEqual(sorted(c.name for c in cases), sorted([*by_name, "cycles", "run"]))
        self.assertTrue(all(c.is_passed for c in cases))
        with open(f["csv"], newline="") as c:
            rows = list(csv.DictReader(c))
        self.assertEqual([(int(r["cycle"]), r["end"], r["failed"]) for r in rows],
                         [(n, "done", "0") for n in range(1, 6)])
        with open(f["html"], encoding="utf-8") as h:
            self.assertIn("<svg", h.read())
        with open(f["log"], encoding="utf-8", newline="") as g:
            log = g.read()
        self.assertNotIn("\r", log)
        lines = log.splitlines()
        self.assertTrue(lines and all(ISO_LINE.match(line) for line in lines))
        self.assertIn("Init Device", log)

    def test_a_missing_port_or_log_folder_ends_with_its_status(self):
        missing = ROOT + os.path.join(self.dir, "missing", "x.log")
        cases = [  # (what, command, exit status)
            ("no such port", self.command("noport", "--cycles", "1", port="COM77"), 3),
            ("no log folder", self.command("nofolder", "--cycles", "1", log=missing), 4),
        ]
        for what, cmd, status in cases:
            with self.subTest(what):
                done = subprocess.run(cmd, capture_output=True, text=True, timeout=60,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)

    def test_ctrl_c_ends_the_run_and_writes_every_report(self):
        f = self.files("sigint")
        proc = subprocess.Popen(self.command("sigint"), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(f["log"]):
                with open(f["log"], encoding="utf-8") as log:
                    if "Init Device" in log.read():
                        break
            time.sleep(0.05)
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130, out + err)
        report = self.report("sigint")
        self.assertEqual((report["stop_reason"], report["signal"]), ("signal", 2))
        for k in ("xml", "csv", "html"):
            self.assertGreater(os.path.getsize(f[k]), 0, k)


if __name__ == "__main__":
    unittest.main()
