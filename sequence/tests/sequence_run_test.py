"""quilmark-autotest --sequence end to end against quilmark-sim on a pseudo-terminal.

Each test starts its own simulator (by PID) and runs the runner as a separate process: every
report names the sequence and its own steps, a key given with --set shows in none of them, and a
file with a problem runs nothing and writes no report.
"""

import csv
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from junitparser import JUnitXml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "runner",
                                "tests"))
from runner_test import AUTOTEST, SCHEMA, Sim, load_report, report_files, report_options  # noqa: E402

SEQUENCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
KEY = "7A3C95E1D04B"


class SequenceRunTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.sim = Sim(self.dir)
        with open(SCHEMA) as f:
            self.schema = json.load(f)

    def tearDown(self):
        self.sim.stop()
        self.folder.cleanup()

    def test_every_report_names_the_sequences_steps_and_masks_the_key(self):
        f = report_files(self.dir, "mifare")
        done = subprocess.run(
            [AUTOTEST, "--port", self.sim.path, "--sequence",
             os.path.join(SEQUENCES, "examples", "mifare-sector.toml"), "--set", "key=" + KEY,
             "--cycles", "3", "--tick-ms", "0", *report_options(f)],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        report = load_report(f, self.schema)
        self.assertEqual(report["test"], "mifare-sector")
        self.assertEqual(report["cycles"], 3)
        self.assertEqual(report["failed_cycles"], 0)
        names = [s["name"] for s in report["steps"]]
        self.assertEqual(names, ["entry", "poll", "field-on", "request", "anticoll", "select",
                                 "load-key", "auth", "read-1", "read-2", "read-3", "write-1",
                                 "write-2", "write-3", "field-off", "eject"])
        steps = {s["name"]: s for s in report["steps"]}
        self.assertEqual(steps["load-key"]["command"], "CQ5************")
        self.assertEqual(steps["select"]["command"], "CQ3931A2B3C4D")
        self.assertEqual(steps["write-3"]["positive"], 3)
        cases = {case.name for suite in JUnitXml.fromfile(f["xml"]) for case in suite}
        self.assertTrue({"write-1", "load-key", "eject"} <= cases, cases)
        with open(f["csv"], newline="") as c:
            self.assertEqual(len(list(csv.DictReader(c))), 3)
        self.assertIn("mifare-sector", open(f["html"], encoding="utf-8").read())
        with open(f["log"], encoding="utf-8") as log:
            self.assertIn("Host ==>  : CQ5************", log.read())
        for path in f.values():
            with open(path, encoding="utf-8") as out:
                self.assertNotIn(KEY, out.read(), path)
        self.assertNotIn(KEY, done.stdout + done.stderr)

    def test_the_cards_status_word_shows_in_every_report(self):
        # An application the simulated card does not hold: its SELECT is answered, and the
        # card's 6A82 (not found) travels in the reader's positive reply; the step accepts
        # 61xx or 9000.
        f = report_files(self.dir, "sw")
        done = subprocess.run(
            [AUTOTEST, "--port", self.sim.path, "--sequence",
             os.path.join(SEQUENCES, "examples", "icc-apdu.toml"), "--set", "aid=A000000003",
             "--set", "aid-length=05", "--cycles", "3", "--tick-ms", "0", "--max-error-rate", "0",
             *report_options(f)],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1, done.stderr)
        steps = {s["name"]: s for s in load_report(f, self.schema)["steps"]}
        select = steps["select"]
        self.assertEqual((select["status_words"], select["refused_status_words"],
                          select["expected_status_words"]),
                         ({"6A82": 3}, {"6A82": 3}, ["61xx", "9000"]))
        self.assertEqual((steps["power-on"]["status_words"],
                          steps["power-on"]["expected_status_words"]), ({}, []))
        with open(f["html"], encoding="utf-8") as html:
            page = html.read()
        row = re.search(r"<tr><td>select</td>.*?</tr>", page).group(0)
        self.assertIn('<td class="failures">refused 00 x3<br>6A82 x3</td>', row)
        self.assertIn("<th>Status words</th>", page)
        self.assertNotIn("not a code this program knows", page)
        self.assertIn("the card&apos;s status word was 6A82 (file or application not found)", page)
        cases = {case.name: case for suite in JUnitXml.fromfile(f["xml"]) for case in suite}
        self.assertTrue(cases["select"].result[0].message.endswith(
            "; expected 61xx or 9000, got 6A82 x3"), cases["select"].result[0].message)

    def test_a_file_with_a_problem_runs_nothing(self):
        f = report_files(self.dir, "bad")
        bad = os.path.join(SEQUENCES, "tests", "bad.toml")
        done = subprocess.run(
            [AUTOTEST, "--port", self.sim.path, "--sequence", bad, "--cycles", "1",
             *report_options(f)], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertTrue(done.stderr.startswith(bad + ":3:1: unknown key 'colour'"), done.stderr)
        self.assertFalse(any(os.path.exists(p) for p in f.values()))
        self.assertEqual(self.sim.control("line").split()[-1], "commands=0")

    def test_a_loop_outside_repeat_ends_at_the_runs_bounds(self):
        # A step whose negative reply branches back to itself never comes back to the first
        # step: --duration ends the cycle at the next step (cut short, counted in no figure), and
        # every exchange of a step the cycle ran before counts toward --max-polls, so --cycles
        # is reached too.
        loop = os.path.join(self.dir, "loop.toml")
        with open(loop, "w") as f:
            f.write('name = "loop"\n[[step]]\nname = "first"\nsend = "C30"\n[[step]]\n'
                    'name = "spin"\nsend = "C10"\nexpect = "^NEVER"\n'
                    'on-negative = { next = "spin" }\n')
        cases = [  # options, exit status, stop reason, cycles, failed cycles, interrupted
            (["--duration", "2s", "--max-polls", "1000000"], 0, "duration", 0, 0, True),
            (["--cycles", "2", "--max-polls", "50"], 0, "cycles", 2, 2, False),
        ]
        for i, (options, status, reason, cycles, failed, interrupted) in enumerate(cases):
            with self.subTest(options):
                f = report_files(self.dir, f"loop{i}")
                started = time.monotonic()
                done = subprocess.run([AUTOTEST, "--port", self.sim.path, "--sequence", loop,
                                       "--tick-ms", "0", *options, *report_options(f)],
                                      capture_output=True, text=True, timeout=30)
                took = time.monotonic() - started
                self.assertEqual(done.returncode, status, done.stderr)
                report = load_report(f, self.schema)
                self.assertEqual((report["stop_reason"], report["cycles"],
                                  report["failed_cycles"], report["interrupted"]),
                                 (reason, cycles, failed, interrupted))
                if reason == "duration":
                    self.assertLess(took, 10)
                    self.assertIn("The duration ended in cycle 1: the cycle was cut short",
                                  done.stderr)
        # A rack's reader runs the same loop the same way.
        rack = os.path.join(self.dir, "rack.toml")
        with open(rack, "w") as f:
            f.write(f'[[reader]]\nid = "r"\nport = "{self.sim.path}"\nsequence = "loop.toml"\n'
                    'duration = "2s"\nmax_polls = 1000000\ntick_ms = 0\n')
        out = os.path.join(self.dir, "out")
        started = time.monotonic()
        done = subprocess.run([AUTOTEST, "--rack", rack, "--out", out], capture_output=True,
                              text=True, timeout=30)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "latest", "r", "report.json")) as f:
            report = json.load(f)
        self.assertEqual((report["stop_reason"], report["interrupted"]), ("duration", True))

    def test_a_deeply_nested_file_is_refused_by_every_way_in(self):
        # The TOML parser recurses once a level: a file nested deeper than 32 levels is refused
        # with its place, exit status 2, before it is parsed, whichever way the runner reads it.
        deep = os.path.join(self.dir, "deep.toml")
        with open(deep, "w") as f:
            f.write(".".join(["a"] * 60000) + " = 1\n")  # 117 KiB
        out = os.path.join(self.dir, "out")
        rack_seq = os.path.join(self.dir, "rack-seq.toml")
        with open(rack_seq, "w") as f:
            f.write(f'[[reader]]\nid = "r"\nport = "{self.sim.path}"\nsequence = "deep.toml"\n')
        rack_header = os.path.join(self.dir, "rack-header.toml")
        with open(rack_header, "w") as f:
            f.write("[" + ".".join(["a"] * 60000) + "]\n")
        rack_big = os.path.join(self.dir, "rack-big.toml")
        with open(rack_big, "w") as f:
            f.write("x = " + "[" * (1024 * 1024 - 4))  # 1 MiB
        cases = [
            ([AUTOTEST, "--check", deep], deep + ":1:64: "),
            ([AUTOTEST, "--port", self.sim.path, "--sequence", deep, "--cycles", "1"],
             deep + ":1:64: "),
            ([AUTOTEST, "--rack", rack_seq, "--out", out], "reader r: " + deep + ":1:64: "),
            ([AUTOTEST, "--rack", rack_header, "--out", out], rack_header + ":1:65: "),
            ([AUTOTEST, "--rack", rack_big, "--out", out], rack_big + ":1:36: "),
        ]
        for command, where in cases:
            with self.subTest(command[1:3]):
                done = subprocess.run(command, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr[-500:])
                self.assertIn(where + "too deeply nested (more than 32 levels)", done.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(self.sim.control("line").split()[-1], "commands=0")


if __name__ == "__main__":
    unittest.main()
