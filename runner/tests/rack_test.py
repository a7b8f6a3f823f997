"""quilmark-autotest --rack end to end against a rack of quilmark-sim processes.

Each test starts its simulators (by PID, on --link paths so one can be stopped and started
again under its name) and runs the real program on a rack file; it checks every reader's reports
in its folder under --out against that reader's own simulator, the rack's summary and exit status,
the snapshots a SIGKILL leaves, and the progress block on a terminal.
"""

import html.parser
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import jsonschema

from runner_test import (Sim, files_under, read_text, run_folders, sequence_with_values,
                         sha256sum, wait_for)

AUTOTEST = os.environ["QM_AUTOTEST"]
SCHEMA = os.environ["QM_SCHEMA"]
SUMMARY_SCHEMA = os.path.join(os.path.dirname(os.path.abspath(SCHEMA)), "summary.schema.json")


def rack_file(path, readers, defaults='test = "icc"\ntick_ms = 0\n'):
    """readers: (id, port, extra TOML lines)."""
    text = "[defaults]\n" + defaults
    for rid, port, extra in readers:
        text += f'\n[[reader]]\nid = "{rid}"\nport = "{port}"\n{extra}'
    with open(path, "w") as f:
        f.write(text)
    return path


def load_json(path):
    with open(path) as f:
        return json.load(f)


class HtmlCheck(html.parser.HTMLParser):
    """Parses a page whole; counts its rows and notes whether it was closed."""

    def __init__(self, text):
        super().__init__()
        self.rows = 0
        self.closed = False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.rows += tag == "tr"

    def handle_endtag(self, tag):
        self.closed |= tag == "html"


class RackTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.out = os.path.join(self.dir, "out")
        # Every run writes into a folder of its own under --out; latest is the newest.
        self.run = os.path.join(self.out, "latest")
        self.sims = []
        with open(SCHEMA) as f:
            self.schema = json.load(f)
        with open(SUMMARY_SCHEMA) as f:
            self.summary_schema = json.load(f)
        self.env = dict(os.environ, QM_RECONNECT_POLL_MS="20")

    def tearDown(self):
        for sim in self.sims:
            if sim.proc.poll() is None:
                sim.stop()
        self.folder.cleanup()

    def sim(self, name, link=None):
        s = Sim(self.dir, link=link or os.path.join(self.dir, name + ".tty"), name=name)
        self.sims.append(s)
        return s

    def report(self, folder):
        return load_json(os.path.join(self.run, folder, "report.json"))

    def run_folder(self):
        """The newest run's folder by its own name (latest read, not followed)."""
        return os.path.join(self.out, os.readlink(self.run))

    def test_sixteen_readers_each_on_its_own(self):
        # Sixteen readers; faults on four, each reader's counts against its own simulator's;
        # the simulator of slot-05 is stopped mid-run and started again under its name (only
        # that reader has a disconnection); a seventeenth reader's port never opens (it fails
        # alone, with its reason; the rack's status is its 3).
        faults = {
            0: ("nak every 3 cmd C81", "power-on", "-4", "nak"),
            1: ("badbcc every 5 cmd C30", "eject", "-5", "badbcc"),
            2: ("garbage every 4 cmd C22", "entry", "-4", "garbage"),
            3: ("empty every 6 cmd C10", "poll", "-3", "empty"),
        }
        lost = 5
        sims = [self.sim(f"s{i:02}") for i in range(16)]
        for i, (rule, *_) in faults.items():
            sims[i].control("fault " + rule)
        readers = [(f"bench-1/slot-{i:02}", s.path,
                    "cycles = 400\n" if i == lost else "cycles = 30\n")
                   for i, s in enumerate(sims)]
        missing = os.path.join(self.dir, "no-such-port")
        readers.append(("bench-2/slot-16", missing, "cycles = 30\n"))
        rack = rack_file(os.path.join(self.dir, "rack.toml"), readers)

        proc = subprocess.Popen([AUTOTEST, "--rack", rack, "--out", self.out],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env)
        csv = os.path.join(self.run, f"bench-1_slot-{lost:02}", "cycles.csv")
        log = os.path.join(self.run, f"bench-1_slot-{lost:02}", "run.log")
        wait_for(lambda: read_text(csv).count("\n") > 20, "cycles of the reader to lose")
        sims[lost].stop()
        wait_for(lambda: "Lost " in read_text(log), "the loss in its log")
        sims[lost] = self.sim(f"s{lost:02}-again", link=readers[lost][1])
        stdout, stderr = proc.communicate(timeout=180)
        self.assertEqual(proc.returncode, 3, stderr)

        for i, sim in enumerate(sims):
            with self.subTest(reader=i):
                r = self.report(f"bench-1_slot-{i:02}")
                jsonschema.validate(r, self.schema)
                self.assertEqual(r["port"], sim.path)
                self.assertEqual(r["cycles"], 400 if i == lost else 30)
                self.assertEqual(r["stop_reason"], "cycles")
                self.assertEqual(r["disconnections"], 1 if i == lost else 0)
                if i == lost:
                    continue
                counts = sim.fault_counts()
                # Every command the simulator got is an exchange of the report, but the init.
                self.assertEqual(counts["commands"], r["exchanges"] + 1)
                if i in faults:
                    _, step, code, kind = faults[i]
                    s = next(s for s in r["steps"] if s["name"] == step)
                    self.assertGreater(counts[kind], 0)
                    self.assertEqual(s["failures"][code], counts[kind])
                    self.assertEqual(sum(t["failed"] for t in r["steps"]), counts[kind])
                else:
                    self.assertEqual(counts["total"], 0)
                    self.assertEqual(r["failed_cycles"], 0)

        gone = self.report("bench-2_slot-16")
        self.assertEqual((gone["stop_reason"], gone["cycles"]), ("port", 0))
        self.assertIn(f"quilmark-autotest: bench-2/slot-16: {missing}: the port did not open",
                      stderr)
        self.assertIn("not found", read_text(os.path.join(self.run, "bench-2_slot-16",
                                                          "run.log")))
        self.assertIn(f"quilmark-autotest: bench-1/slot-{lost:02}: Lost ", stderr)
        self.assertEqual(stderr.count("Lost "), 1, stderr)

        summary = load_json(os.path.join(self.run, "summary.json"))
        jsonschema.validate(summary, self.summary_schema)
        self.assertEqual(summary["verdict"], "fail")
        rows = {row["id"]: row for row in summary["rows"]}
        self.assertEqual(list(rows), [r[0] for r in readers], "in the file's order")
        self.assertEqual([rid for rid, row in rows.items() if row["verdict"] == "fail"],
                         ["bench-2/slot-16"])
        self.assertEqual(rows[f"bench-1/slot-{lost:02}"]["disconnections"], 1)
        self.assertEqual(rows["bench-1/slot-00"]["page"], "bench-1_slot-00/report.html")
        page = HtmlCheck(read_text(os.path.join(self.run, "summary.html")))
        self.assertTrue(page.closed)
        self.assertEqual(page.rows, 1 + len(readers))
        for rid, *_ in readers:
            self.assertIn(f"reader {rid}:", stdout)
        # The rack's verdict last, as --merge prints it.
        self.assertEqual(stdout.splitlines()[-1],
                         "quilmark-autotest: rack FAIL: 17 readers, 1 failed")

    def test_snapshots_outlive_a_sigkill(self):
        # Unbounded runs with a snapshot every second: the reports are rewritten while the run
        # goes, and what a SIGKILL leaves is the last snapshot, whole.
        sims = [self.sim(f"s{i}") for i in range(2)]
        rack = rack_file(os.path.join(self.dir, "rack.toml"),
                         [(f"r{i}", s.path, "") for i, s in enumerate(sims)])
        proc = subprocess.Popen([AUTOTEST, "--rack", rack, "--out", self.out, "--snapshot", "1s"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            report = os.path.join(self.run, "r1", "report.json")

            def cycles():
                try:
                    return load_json(report)["cycles"]
                except (FileNotFoundError, json.JSONDecodeError) as e:
                    self.assertIsInstance(e, FileNotFoundError, "a snapshot is always whole")
                    return None

            wait_for(lambda: cycles() is not None, "the first snapshot")
            first = cycles()
            wait_for(lambda: cycles() != first, "the snapshot rewritten")
            wait_for(lambda: os.path.exists(os.path.join(self.run, "summary.json")),
                     "the summary's snapshot")
        finally:
            proc.kill()
            proc.wait(timeout=10)
        for rid in ("r0", "r1"):
            r = self.report(rid)
            jsonschema.validate(r, self.schema)
            self.assertEqual(r["stop_reason"], "", "a snapshot of a run under way")
            self.assertGreater(r["cycles"], 0)
            self.assertGreater(r["exchanges"], 0)
            self.assertTrue(HtmlCheck(read_text(os.path.join(self.run, rid,
                                                             "report.html"))).closed)
        summary = load_json(os.path.join(self.run, "summary.json"))
        jsonschema.validate(summary, self.summary_schema)
        self.assertEqual([row["id"] for row in summary["rows"]], ["r0", "r1"])
        self.assertTrue(HtmlCheck(read_text(os.path.join(self.run, "summary.html"))).closed)

    def test_a_reader_runs_a_sequence_file_beside_the_rack_file(self):
        # One reader on the built-in test, one on its shipped sequence file named relative to
        # the rack file: the same steps and exchanges; a sequence that is not good is refused
        # before anything opens, named with its reader and FILE:LINE:COLUMN.
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "sequence", "builtin", "icc.toml")) as f:
            text = f.read()
        with open(os.path.join(self.dir, "mine.toml"), "w") as f:
            f.write(text)
        sims = [self.sim(f"s{i}") for i in range(2)]
        rack = rack_file(os.path.join(self.dir, "rack.toml"),
                         [("built-in", sims[0].path, ""),
                          ("from-file", sims[1].path, 'sequence = "mine.toml"\n')],
                         defaults='test = "icc"\ntick_ms = 0\ncycles = 5\n')
        run = subprocess.run([AUTOTEST, "--rack", rack, "--out", self.out], env=self.env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        a, b = self.report("built-in"), self.report("from-file")
        jsonschema.validate(b, self.schema)
        self.assertEqual(b["verdict"], "pass")
        self.assertEqual([s["name"] for s in a["steps"]], [s["name"] for s in b["steps"]])
        self.assertEqual((a["cycles"], a["exchanges"]), (b["cycles"], b["exchanges"]))

        with open(os.path.join(self.dir, "mine.toml"), "a") as f:
            f.write("\nnot toml at all [\n")
        shutil.rmtree(self.out)
        run = subprocess.run([AUTOTEST, "--rack", rack, "--out", self.out], env=self.env,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertRegex(run.stderr, r"reader from-file: .*mine\.toml:\d+:\d+: ")
        self.assertFalse(os.path.exists(self.out), "nothing made")

    def test_the_same_rack_run_again_keeps_every_run_and_names_what_it_ran(self):
        # As the unit's restart runs it: the same command line again. The first run's folder
        # stays as it ended, latest moves to the second, --keep 1 leaves the newest. Each report
        # and the summary name the rack file, a reader's report its sequence file, each with the
        # SHA-256 of the bytes loaded, and the set values, the secret one masked.
        sims = [self.sim(f"s{i}") for i in range(2)]
        sequence = os.path.basename(sequence_with_values(self.dir))
        rack = rack_file(os.path.join(self.dir, "rack.toml"),
                         [("seq", sims[0].path,
                           f'sequence = "{sequence}"\nset = {{ file = "9F", pin = "Kq7vZ-secret" }}\n'),
                          ("icc", sims[1].path, "")],
                         defaults='test = "icc"\ntick_ms = 0\ncycles = 2\n')

        def run(*more):
            done = subprocess.run([AUTOTEST, "--rack", rack, "--out", self.out, *more],
                                  env=self.env, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            return self.run_folder()

        first = run()
        kept = files_under(first)
        self.assertEqual(len(kept), 12, sorted(kept))
        second = run()
        self.assertEqual(run_folders(self.out),
                         ([os.path.basename(first), os.path.basename(second)],
                          os.path.basename(second)))
        self.assertEqual(files_under(first), kept, "the first run as it ended")

        rack_source = {"path": rack, "sha256": sha256sum(rack)}
        summary = load_json(os.path.join(second, "summary.json"))
        jsonschema.validate(summary, self.summary_schema)
        self.assertEqual(summary["rack_file"], rack_source)
        a, b = self.report("seq"), self.report("icc")
        for r in (a, b):
            jsonschema.validate(r, self.schema)
            self.assertEqual(r["rack_file"], rack_source)
        self.assertEqual(a["sequence_file"],
                         {"path": os.path.join(self.dir, sequence),
                          "sha256": sha256sum(os.path.join(self.dir, sequence))})
        self.assertEqual(a["values"], {"file": "9F", "pin": "***"})
        self.assertEqual((b["sequence_file"], b["values"]), (None, {}))
        for name, text in files_under(second).items():
            self.assertNotIn(b"Kq7vZ-secret", text, name)

        third = run("--keep", "1")
        self.assertEqual(run_folders(self.out),
                         ([os.path.basename(third)], os.path.basename(third)))

    def test_a_rack_file_that_cannot_be_used_opens_nothing(self):
        sim = self.sim("s")
        good = f'[[reader]]\nid = "a"\nport = "{sim.path}"\ntest = "icc"\n'
        cases = [  # (name, text, start of the message after "PATH")
            ("syntax", good + "cycles = [\n", ":5:"),
            ("unknown key", good + "cylces = 3\n", ":5:1: unknown key cylces"),
            ("bad value", good + "baud = 9601\n", ":5:8: baud is one of the reader's rates"),
            ("one port", good + good.replace('"a"', '"b"'), ":7:8: readers a and b are on one"),
            ("too big", "#" * (1024 * 1024 + 1), ": larger than 1024 KiB"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, name.replace(" ", "-") + ".toml")
                with open(path, "w") as f:
                    f.write(text)
                done = subprocess.run([AUTOTEST, "--rack", path, "--out", self.out],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("quilmark-autotest: " + path + message),
                                done.stderr)
        link = os.path.join(self.dir, "link.toml")
        with open(os.path.join(self.dir, "real.toml"), "w") as f:
            f.write(good)
        os.symlink("real.toml", link)
        done = subprocess.run([AUTOTEST, "--rack", link, "--out", self.out],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertIn(link + ": a symbolic link", done.stderr)
        self.assertFalse(os.path.exists(self.out))
        # --out where a link is planted: refused, nothing made through it (exit status 4).
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere)
        os.symlink(elsewhere, self.out)
        done = subprocess.run([AUTOTEST, "--rack", os.path.join(self.dir, "real.toml"), "--out",
                               self.out], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 4, done.stderr)
        self.assertIn(f"--out {self.out}: not a folder", done.stderr)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(sim.fault_counts()["commands"], 0)

    def test_the_shipped_example_rack_file_is_taken_with_its_optional_keys_too(self):
        # The package's /etc/quilmark/rack.toml.example as it is, and with every key in its
        # comments uncommented. A reader appended with the first reader's id is refused as given
        # twice at its own line: the parser stops at the first fault, so every line before it
        # was taken. Nothing is opened (exit status 2 before any port).
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "packaging", "rack.toml.example")) as f:
            shipped = f.read()
        uncommented = re.sub(r"(?m)^# (?=\[|[a-z_]+ = )", "", shipped)
        for name, text, readers in (("as shipped", shipped, 2),
                                    ("uncommented", uncommented, 3)):
            with self.subTest(name):
                self.assertEqual(text.count("\n[[reader]]\n"), readers)
                first = re.search(r'(?m)^id = "([^"]*)"', text).group(1)
                path = os.path.join(self.dir, name.replace(" ", "-") + ".toml")
                probe = text + '\n[[reader]]\nid = "%s"\nport = "%s"\n' % (
                    first, os.path.join(self.dir, "probe"))
                with open(path, "w") as f:
                    f.write(probe)
                done = subprocess.run([AUTOTEST, "--rack", path, "--out", self.out],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                line = probe.count("\n") - 1
                self.assertEqual(done.stderr.splitlines()[0],
                                 f"quilmark-autotest: {path}:{line}:6: id {first} is given twice")
                self.assertFalse(os.path.exists(self.out))

    @unittest.skipUnless(os.geteuid() == 0, "another user in --out needs root")
    def test_every_file_goes_into_the_folders_made_at_the_start(self):
        # --out belongs to nobody. While the rack runs, nobody renames the run's folder away and
        # puts a link to a folder of root's alone in its place: the snapshots, the reports and
        # the summary still go into the folders made at the start, none through the link. Run
        # folders nobody made beforehand under the names of the coming seconds are never used:
        # the run takes a name of its own.
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        os.chmod(self.dir, 0o755)
        os.mkdir(self.out)
        os.chown(self.out, 65534, 65534)
        secret = os.path.join(self.dir, "secret")
        os.mkdir(secret, 0o700)
        sims = [self.sim(f"s{i}") for i in range(2)]
        rack = rack_file(os.path.join(self.dir, "rack.toml"),
                         [(f"r{i}", s.path, "") for i, s in enumerate(sims)])
        now = int(time.time())
        planted = [time.strftime("%Y-%m-%dT%H-%M-%SZ", time.gmtime(t))
                   for t in range(now, now + 30)]
        subprocess.run([*nobody, "mkdir", *[os.path.join(self.out, p) for p in planted]],
                       check=True, timeout=10)
        proc = subprocess.Popen([AUTOTEST, "--rack", rack, "--out", self.out, "--snapshot", "1s"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                env=self.env)
        try:
            wait_for(lambda: read_text(os.path.join(self.run, "r1", "cycles.csv")).count("\n")
                     > 2, "r1's first cycles")
            run = self.run_folder()
            moved = run + ".moved"
            self.assertIn(os.path.basename(run)[:-2], planted, "a suffix after a planted name")
            subprocess.run([*nobody, "sh", "-c", 'mv "$1" "$2" && ln -s "$3" "$1"', "sh", run,
                            moved, secret], check=True, timeout=10)
            wait_for(lambda: os.listdir(secret) or os.path.exists(os.path.join(moved, "r1",
                                                                               "report.json")),
                     "a snapshot after the swap")
        finally:
            proc.send_signal(signal.SIGINT)
            _, stderr = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130, stderr)
        self.assertEqual(os.listdir(secret), [])
        self.assertEqual(sorted(os.listdir(os.path.join(moved, "r1"))),
                         ["cycles.csv", "junit.xml", "report.html", "report.json", "run.log"])
        self.assertEqual(load_json(os.path.join(moved, "r1", "report.json"))["stop_reason"],
                         "signal")
        self.assertTrue(os.path.exists(os.path.join(moved, "summary.json")))
        for name in planted:
            self.assertEqual(os.listdir(os.path.join(self.out, name)), [], name)

    def test_the_metrics_file_on_a_file_of_the_rack_is_two_outputs_on_one_file(self):
        # As on a single reader's command line: refused with exit status 2 before any port
        # opens, whatever it would have overwritten.
        sim = self.sim("s")
        rack = rack_file(os.path.join(self.dir, "rack.toml"), [("r1", sim.path, "cycles = 1\n")])
        for name, other in (("r1/report.json", "--report"), ("r1/run.log", "--log"),
                            ("summary.json", "--out")):
            with self.subTest(name):
                target = os.path.join(self.run, name)
                done = subprocess.run([AUTOTEST, "--rack", rack, "--out", self.out,
                                       "--metrics-file", target], capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                # The run's own folder, which latest points at from its start.
                mine = os.path.join(self.run_folder(), name)
                self.assertIn(f"{other} {mine} and --metrics-file {target} are one file",
                              done.stderr)
                self.assertFalse(os.path.exists(target))
                self.assertEqual(sim.fault_counts()["commands"], 0)

    def test_snapshots_off_write_the_reports_and_the_summary_once_at_the_end(self):
        # Nothing is written while the rack runs (the summary was once rewritten in a busy loop),
        # and every report is there at the end.
        sim = self.sim("s")
        rack = rack_file(os.path.join(self.dir, "rack.toml"),
                         [("r1", sim.path, 'duration = "3s"\n')])
        proc = subprocess.Popen([AUTOTEST, "--rack", rack, "--out", self.out, "--snapshot", "off"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 20
            while sim.fault_counts()["commands"] < 20 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIsNone(proc.poll())
            self.assertEqual(sorted(os.listdir(self.out)),
                             sorted(["latest", os.path.basename(self.run_folder())]))
            self.assertEqual(sorted(os.listdir(self.run)), ["r1"])
            self.assertEqual(sorted(os.listdir(os.path.join(self.run, "r1"))),
                             ["cycles.csv", "run.log"])
            _, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(load_json(os.path.join(self.run, "summary.json"))["verdict"], "pass")
        self.assertGreater(self.report("r1")["cycles"], 0)

    @unittest.skipUnless(shutil.which("prlimit"), "prlimit sets the file size limit")
    def test_a_reader_whose_reports_were_not_written_does_not_pass(self):
        # A file size limit the reader's page (about 13 KB) is over and the rest is under: the
        # rack's status is 4 and the summary, which is written, says why that reader fails.
        sim = self.sim("s")
        rack = rack_file(os.path.join(self.dir, "rack.toml"), [("r1", sim.path, "cycles = 3\n")])
        done = subprocess.run(["prlimit", "--fsize=8000", AUTOTEST, "--rack", rack, "--out",
                               self.out], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 4, done.stderr)
        self.assertIn(f"r1: --html {self.run_folder()}/r1/report.html: File too large",
                      done.stderr)
        summary = load_json(os.path.join(self.run, "summary.json"))
        self.assertEqual(summary["verdict"], "fail")
        row = summary["rows"][0]
        self.assertEqual((row["verdict"], row["verdict_reason"]),
                         ("fail", "its log or reports could not all be written"))
        self.assertEqual(load_json(os.path.join(self.run, "r1", "report.json"))["cycles"], 3)

    def test_a_terminal_shows_a_line_per_reader_and_sigint_stops_them_all(self):
        # "right" runs its cycles over its error-rate limit: it is done (not halted), failed.
        sims = [self.sim(f"s{i}") for i in range(3)]
        sims[2].control("fault nak every 3 cmd C81")
        ids = ["left", "middle/1", "right"]
        extra = ["", "", "cycles = 6\nmax_error_rate = 1\n"]
        rack = rack_file(os.path.join(self.dir, "rack.toml"),
                         [(rid, s.path, e) for rid, s, e in zip(ids, sims, extra)],
                         defaults='test = "icc"\ntick_ms = 1\n')
        master, slave = pty.openpty()
        proc = subprocess.Popen([AUTOTEST, "--rack", rack, "--out", self.out],
                                stdout=subprocess.PIPE, stderr=slave, text=True)
        os.close(slave)
        screen = []

        def read():
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                screen.append(chunk.decode(errors="replace"))

        reader = threading.Thread(target=read)
        reader.start()
        try:
            wait_for(lambda: all(f"{rid:<8}  cycle " in "".join(screen) for rid in ids)
                     and "".join(screen).count("running") >= 6, "a line per reader, redrawn")
            wait_for(lambda: "right     cycle 6/6" in "".join(screen)
                     and "done, FAIL: error rate " in "".join(screen), "right's end")
        finally:
            proc.send_signal(signal.SIGINT)
            stdout, _ = proc.communicate(timeout=30)
            reader.join(timeout=10)
            os.close(master)
        self.assertEqual(proc.returncode, 130)
        text = "".join(screen)
        self.assertIn("\x1b[3A", text, "the block redrawn in place")
        self.assertNotIn("halted", text)
        # Its last figures and its verdict agree.
        self.assertRegex(text, r"right     cycle 6/6  errors (\d) \(([0-9.]+) %\)  done, FAIL: "
                               r"error rate \2 % over the limit of 1 % \(\1 of 6 cycles failed\)")
        for rid, folder in zip(ids[:2], ["left", "middle_1"]):
            r = self.report(folder)
            self.assertEqual(r["stop_reason"], "signal", rid)
            self.assertIn(f"quilmark-autotest: {rid}: Stopped by SIGINT", text)
            self.assertRegex(text, rf"{re.escape(rid):<8}  cycle \d+  errors 0 \(0.00 %\)  "
                                   r"done, PASS: error rate 0.00 %, no limit given")
        self.assertEqual(self.report("right")["stop_reason"], "cycles")
        rows = load_json(os.path.join(self.run, "summary.json"))["rows"]
        # Unbounded runs that a stop request ends as planned, and the one over its limit.
        self.assertEqual([row["verdict"] for row in rows], ["pass", "pass", "fail"])

    def test_snapshots_say_where_each_run_is_while_an_outage_goes_on(self):
        # One reader's simulator killed mid-run: the next snapshot (its report, the summary
        # row and page) says reconnecting with the outage counted so far; once it is back the
        # state is running again, and the last report counts the outage once, to its end.
        lost, steady = self.sim("lost"), self.sim("steady")
        rack = rack_file(os.path.join(self.dir, "lab.toml"),
                         [("lost", lost.path, ""), ("steady", steady.path, "")])
        proc = subprocess.Popen([AUTOTEST, "--rack", rack, "--out", self.out, "--snapshot",
                                 "1s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=self.env)
        summary_json = os.path.join(self.run, "summary.json")
        summary_html = os.path.join(self.run, "summary.html")

        def latest(path):
            try:
                return load_json(path)
            except FileNotFoundError:
                return {}

        def report():
            return latest(os.path.join(self.run, "lost", "report.json"))

        def row():
            return next((r for r in latest(summary_json).get("rows", []) if r["id"] == "lost"),
                        {})

        try:
            wait_for(lambda: report().get("state") == "running" and report()["cycles"] > 3,
                     "the reader running")
            wait_for(lambda: "running since " in read_text(summary_html), "the summary page")
            page = read_text(summary_html)
            self.assertIn('<meta http-equiv="refresh" content="1">', page)
            self.assertIn("<h1>Rack lab.toml</h1>", page)
            lost.stop()
            wait_for(lambda: report().get("state") == "reconnecting" and
                     report()["downtime_s"] > 0, "a snapshot during the outage")
            during = report()
            jsonschema.validate(during, self.schema)
            self.assertEqual((during["disconnections"], during["provisional"]), (1, True))
            self.assertEqual(during["disconnection_list"][-1]["reconnected"], False)
            self.assertLessEqual(during["state_since"], during["updated_at"])
            self.assertLessEqual(during["run_started_at"], during["state_since"])
            wait_for(lambda: row().get("state") == "reconnecting" and row()["downtime_s"] > 0,
                     "the summary during the outage")
            summary = latest(summary_json)
            jsonschema.validate(summary, self.summary_schema)
            self.assertEqual((summary["state"], summary["provisional"], summary["rack"]),
                             ("running", True, "lab.toml"))
            self.assertGreaterEqual(row()["disconnections"], 1)
            wait_for(lambda: "reconnecting since " in read_text(summary_html),
                     "the row's state on the page")
            since = re.search(r"reconnecting since (\d\d:\d\d:\d\d)", read_text(summary_html))
            self.assertEqual(since.group(1), row()["state_since"][11:19])

            self.sims.append(Sim(self.dir, link=lost.path, name="lost-again"))
            wait_for(lambda: report().get("state") == "running" and
                     report()["disconnection_list"][0]["reconnected"], "the reader back")
            back = report()
            self.assertEqual(back["disconnections"], 1)
            self.assertGreaterEqual(back["downtime_s"], during["downtime_s"])
        finally:
            proc.send_signal(signal.SIGINT)
            _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, stderr)
        final = report()
        jsonschema.validate(final, self.schema)
        self.assertEqual((final["state"], final["provisional"], final["disconnections"]),
                         ("done", False, 1))
        self.assertEqual(final["downtime_s"], final["disconnection_list"][0]["downtime_s"])
        self.assertEqual(final["downtime_s"], back["downtime_s"], "counted once, at its end")
        summary = latest(summary_json)
        jsonschema.validate(summary, self.summary_schema)
        self.assertEqual((summary["state"], summary["provisional"]), ("done", False))
        self.assertEqual((row()["state"], row()["disconnections"], row()["downtime_s"]),
                         ("done", 1, final["downtime_s"]))
        page = read_text(summary_html)
        self.assertNotIn("http-equiv", page)
        self.assertNotIn("provisional", page)
        self.assertNotIn("provisional", read_text(os.path.join(self.out, "lost", "report.html")))


if __name__ == "__main__":
    unittest.main()
