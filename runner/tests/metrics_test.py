"""quilmark-autotest's metrics end to end: a real Prometheus scrapes two runners.

Each test starts what it needs by PID and stops it again: simulators (runner_test.Sim), runners
and Prometheus (Debian's /usr/bin/prometheus) with its data in a temporary folder. Faults on the
simulators give each reader its own failures; a refused power-on with --wait-ms 60000 then holds
each runner still in the pause after it, so the counters Prometheus scrapes are the run's last
ones, and the reports written after SIGTERM must hold the same numbers.
"""

import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import warnings

import yaml

from runner_test import AUTOTEST, SCHEMA, Sim, load_report, read_text, report_files, \
    report_options, wait_for

PROMETHEUS = os.environ.get("QM_PROMETHEUS", "/usr/bin/prometheus")
PROMTOOL = os.environ.get("QM_PROMTOOL", "/usr/bin/promtool")
AMTOOL = os.environ.get("QM_AMTOOL", "/usr/bin/amtool")
RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                     "prometheus")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.status, response.headers.get("Content-Type"), response.read().decode()


def peak_kib(pid):
    """The peak resident memory of a process so far (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))


def samples(text):
    """{(name, frozenset(labels)): value} of a Prometheus text (label values without escapes)."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        head, value = line.rsplit(" ", 1)
        name, _, labels = head.partition("{")
        pairs = frozenset(tuple(p.split("=", 1)) for p in labels.rstrip("}").split(",") if p)
        out[(name, frozenset((k, v.strip('"')) for k, v in pairs))] = float(value)
    return out


class Runner:
    """quilmark-autotest on a simulator with --metrics-listen on a port it chooses itself."""

    def __init__(self, folder, name, sim, *args, env=None):
        self.files = report_files(folder, name)
        self.stderr_path = os.path.join(folder, name + ".stderr")
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen(
                [AUTOTEST, "--port", sim.path, "--test", "icc", "--tick-ms", "0",
                 "--metrics-listen", "127.0.0.1:0", *report_options(self.files), *args],
                stdout=subprocess.PIPE, stderr=err, text=True,
                env={**os.environ, **(env or {})})
        # "quilmark-autotest: metrics at http://127.0.0.1:PORT/metrics", before the first exchange.
        wait_for(lambda: "/metrics" in read_text(self.stderr_path) or self.proc.poll() is not None,
                 "the metrics address")
        line = next(l for l in read_text(self.stderr_path).splitlines() if "metrics at" in l)
        self.url = line.split("metrics at ", 1)[1].strip()
        self.target = urllib.parse.urlsplit(self.url).netloc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=30)
        return self.proc.returncode, out


class Prometheus:
    """Prometheus on a free port, scraping targets every second and evaluating the rule files
    every second, its data in folder."""

    def __init__(self, folder, targets, jobs=None, rule_files=()):
        """jobs: the scrape configs in place of one job "quilmark" of plain HTTP on targets."""
        self.port = free_port()
        config = os.path.join(folder, "prometheus.yml")
        jobs = jobs or [{"job_name": "quilmark", "static_configs": [{"targets": targets}]}]
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n")
            yaml.safe_dump({"rule_files": list(rule_files), "scrape_configs": jobs}, f)
        self.log = open(os.path.join(folder, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + folder + "/data",
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        wait_for(self.ready, "Prometheus to be ready", timeout=60)

    def ready(self):
        if self.proc.poll() is not None:
            raise AssertionError("Prometheus ended: " + read_text(self.log.name))
        try:
            return http_get(self.base + "/-/ready", timeout=1)[0] == 200
        except (OSError, urllib.error.URLError):
            return False

    def query(self, expr):
        url = self.base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        body = json.loads(http_get(url)[2])
        if body["status"] != "success":
            raise AssertionError(body)
        return body["data"]["result"]

    def targets(self):
        """{job: (health, lastError)} of the active targets."""
        body = json.loads(http_get(self.base + "/api/v1/targets")[2])
        return {t["labels"]["job"]: (t["health"], t["lastError"])
                for t in body["data"]["activeTargets"]}

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.log.close()


def make_certificates(folder):
    """A CA, and a server certificate and key for 127.0.0.1 and localhost signed by it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for command in (
            ["req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=lab-ca",
             "-days", "2"],
            ["req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
            ["x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-copy_extensions", "copyall", "-out",
             "server.crt"]):
        subprocess.run(["openssl", *command], cwd=folder, check=True, capture_output=True)
    os.chmod(os.path.join(folder, "server.key"), 0o600)


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        with open(SCHEMA) as f:
            self.schema = json.load(f)
        self.cleanups = []

    def tearDown(self):
        for stop in reversed(self.cleanups):
            try:
                stop()
            except Exception:  # the test's own failure is the one to report
                pass
        self.folder.cleanup()

    def sim(self, name, *faults):
        sim = Sim(self.dir, name=name)
        self.cleanups.append(sim.stop)
        for rule in faults:
            sim.control("fault " + rule)
        return sim

    def runner(self, name, sim, *args, env=None):
        runner = Runner(self.dir, name, sim, *args, env=env)
        self.cleanups.append(runner.stop)
        return runner

    def test_prometheus_scrapes_the_counters_of_two_readers(self):
        # Each reader its own faults; the first NAKed power-on (kind "nak" is used for nothing
        # else) holds its runner still in the --wait-ms pause.
        sims = {
            "a": self.sim("a", "refuse 99 every 4 cmd C80", "garbage every 5 cmd C22",
                          "nak every 12 cmd C81"),
            "b": self.sim("b", "badbcc every 3 cmd C30", "empty every 7 cmd C10",
                          "nak every 9 cmd C81"),
        }
        metrics_file = os.path.join(self.dir, "a.prom")
        runners = {
            "a": self.runner("a", sims["a"], "--wait-ms", "60000", "--metrics-file", metrics_file,
                             env={"QM_METRICS_INTERVAL_MS": "50"}),
            "b": self.runner("b", sims["b"], "--wait-ms", "60000"),
        }
        readers = {k: sims[k].path for k in sims}  # the reader label: the port as given
        prometheus = Prometheus(self.dir, [r.target for r in runners.values()])
        self.cleanups.append(prometheus.stop)
        for k, sim in sims.items():
            wait_for(lambda: sim.fault_counts().get("nak", 0) >= 1, "reader %s held" % k)

        # Scraped after the hold: each reader's failed power-on is in.
        def held():
            result = prometheus.query(
                'quilmark_exchanges_total{step="power-on",outcome="failed"} == 1')
            return {s["metric"]["reader"] for s in result} == set(readers.values())
        wait_for(held, "Prometheus to scrape both held runners", timeout=60)
        scraped = {}
        for expr in ("quilmark_exchanges_total", "quilmark_cycles_total",
                     "quilmark_exchange_duration_seconds_count", "quilmark_reader_connected",
                     "quilmark_disconnections_total", "quilmark_run_info"):
            for s in prometheus.query(expr):
                m = s["metric"]
                self.assertEqual((m["job"], m["instance"]),
                                 ("quilmark", runners[next(k for k in readers if
                                                           readers[k] == m["reader"])].target))
                key = tuple(sorted((k, v) for k, v in m.items() if k not in ("job", "instance")))
                scraped[key] = float(s["value"][1])

        # The live text: what promtool accepts, and what --metrics-file holds meanwhile.
        live = {}
        for k, r in runners.items():
            status, content_type, live[k] = http_get(r.url)
            self.assertEqual((status, content_type),
                             (200, "text/plain; version=0.0.4; charset=utf-8"))
            check = subprocess.run([PROMTOOL, "check", "metrics"], input=live[k],
                                   capture_output=True, text=True)
            self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        wait_for(lambda: read_text(metrics_file) == live["a"], "--metrics-file to be written")

        results = {k: r.stop() for k, r in runners.items()}
        for k in runners:
            with self.subTest(reader=k):
                self.assertEqual(results[k][0], 143, results[k][1])
                report = load_report(runners[k].files, self.schema)
                reader = readers[k]

                def value(name, **labels):
                    key = tuple(sorted({"__name__": name, "reader": reader, **labels}.items()))
                    return scraped[key]
                for step in report["steps"]:
                    for outcome, field in (("positive", "positive"), ("refused", "negative"),
                                           ("failed", "failed")):
                        self.assertEqual(value("quilmark_exchanges_total", step=step["name"],
                                               outcome=outcome), step[field],
                                         (step["name"], outcome))
                    self.assertEqual(value("quilmark_exchange_duration_seconds_count",
                                           step=step["name"]), step["attempts"])
                self.assertEqual(value("quilmark_cycles_total", result="failed"),
                                 report["failed_cycles"])
                self.assertEqual(value("quilmark_cycles_total", result="passed"),
                                 report["cycles"] - report["failed_cycles"])
                self.assertEqual(value("quilmark_reader_connected"), 1)
                self.assertEqual(value("quilmark_disconnections_total"), 0)
                self.assertEqual(value("quilmark_run_info", port=reader, test="icc",
                                       version=report["versions"]["runner"]), 1)
                self.assertGreater(report["failed_cycles"], 0)
        # Each reader's own faults, and none of the other's.
        a = {s["name"]: s for s in load_report(runners["a"].files, self.schema)["steps"]}
        b = {s["name"]: s for s in load_report(runners["b"].files, self.schema)["steps"]}
        self.assertEqual((a["power-down"]["negative"] > 0, b["power-down"]["negative"]),
                         (True, 0))
        self.assertEqual((a["eject"]["failed"], b["eject"]["failed"] > 0), (0, True))
        # The last --metrics-file: the same counters, the port closed.
        final = samples(read_text(metrics_file))
        held_text = samples(live["a"])
        connected = ("quilmark_reader_connected", frozenset({("reader", readers["a"])}))
        self.assertEqual((held_text[connected], final[connected]), (1, 0))
        del held_text[connected], final[connected]
        # Running while held, done once SIGTERM ended the run.
        for state, held_value, final_value in (("running", 1, 0), ("done", 0, 1)):
            key = ("quilmark_reader_state",
                   frozenset({("reader", readers["a"]), ("state", state)}))
            self.assertEqual((held_text[key], final[key]), (held_value, final_value), state)
            del held_text[key], final[key]
        self.assertEqual(final, held_text)

    def test_a_racks_metrics_hold_every_reader_as_its_report_does(self):
        # One rack, two readers with faults of their own, bounded runs: the rack's last
        # --metrics-file (written after every reader ended) holds each reader's counters as its
        # report.json has them, the text accepted by promtool; while it ran, /metrics served both.
        sims = [self.sim("a", "refuse 99 every 4 cmd C80"),
                self.sim("b", "badbcc every 3 cmd C30")]
        rack = os.path.join(self.dir, "rack.toml")
        with open(rack, "w") as f:
            f.write('[defaults]\ntest = "icc"\ntick_ms = 0\ncycles = 20\n')
            for name, sim in zip("ab", sims):
                f.write(f'[[reader]]\nid = "bench/{name}"\nport = "{sim.path}"\n')
        out = os.path.join(self.dir, "out")
        metrics_file = os.path.join(self.dir, "rack.prom")
        done = subprocess.run([AUTOTEST, "--rack", rack, "--out", out, "--metrics-listen",
                               "127.0.0.1:0", "--metrics-file", metrics_file],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("metrics at http://127.0.0.1:", done.stderr)
        text = read_text(metrics_file)
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                               text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        final = samples(text)
        for name in "ab":
            reader = "bench/" + name
            with open(os.path.join(out, "latest", "bench_" + name, "report.json")) as f:
                report = json.load(f)

            def value(metric, **labels):
                return final[(metric, frozenset({"reader": reader, **labels}.items()))]
            for step in report["steps"]:
                for outcome, field in (("positive", "positive"), ("refused", "negative"),
                                       ("failed", "failed")):
                    self.assertEqual(value("quilmark_exchanges_total", step=step["name"],
                                           outcome=outcome), step[field], (reader, step["name"]))
            self.assertEqual(value("quilmark_cycles_total", result="passed"),
                             report["cycles"] - report["failed_cycles"])
            self.assertEqual(value("quilmark_cycles_total", result="failed"),
                             report["failed_cycles"])
            self.assertEqual(value("quilmark_run_info", port=sims["ab".index(name)].path,
                                   test="icc", version=report["versions"]["runner"]), 1)
            self.assertEqual(value("quilmark_reader_connected"), 0)
            self.assertGreater(sum(s["negative"] + s["failed"] for s in report["steps"]), 0,
                               "its own faults counted")

    def test_a_finished_reader_is_done_not_lost_for_the_shipped_rules(self):
        # A rack of three: "early" ends after a few cycles, "steady" keeps running, "lost" loses
        # its simulator. Prometheus with the shipped rules scrapes the rack: the finished reader
        # is done (its port closed as the lost one's is), and the disconnection rule takes the
        # lost reader (pending: its for: is a minute) and never the finished one.
        sims = {name: self.sim(name) for name in ("early", "steady", "lost")}
        rack = os.path.join(self.dir, "rack.toml")
        with open(rack, "w") as f:
            f.write('[defaults]\ntest = "icc"\ntick_ms = 5\n')
            for name, sim in sims.items():
                f.write(f'[[reader]]\nid = "{name}"\nport = "{sim.path}"\n'
                        + ("cycles = 3\nmax_error_rate = 2.5\n" if name == "early" else ""))
        err = os.path.join(self.dir, "rack.stderr")
        with open(err, "w") as e:
            proc = subprocess.Popen([AUTOTEST, "--rack", rack, "--out",
                                     os.path.join(self.dir, "out"), "--metrics-listen",
                                     "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=e,
                                    env={**os.environ, "QM_RECONNECT_POLL_MS": "20"})

        def stop_rack():
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
        self.cleanups.append(stop_rack)
        wait_for(lambda: "/metrics" in read_text(err) or proc.poll() is not None,
                 "the metrics address")
        url = read_text(err).split("metrics at ", 1)[1].split()[0]
        prometheus = Prometheus(self.dir, [urllib.parse.urlsplit(url).netloc],
                                rule_files=[os.path.join(RULES, "quilmark-alerts.yml")])
        self.cleanups.append(prometheus.stop)

        def scraped(expr):
            return {s["metric"].get("reader", ""): float(s["value"][1])
                    for s in prometheus.query(expr)}
        wait_for(lambda: scraped('quilmark_reader_state{state="done"} == 1') == {"early": 1},
                 "the finished reader scraped as done", timeout=60)
        text = http_get(url)[2]
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                               text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        sims["lost"].stop()
        wait_for(lambda: "lost" in scraped(
            'ALERTS{alertname="QuilmarkReaderDisconnected",alertstate="pending"}'),
            "the lost reader's alert pending", timeout=60)

        alerts = json.loads(http_get(prometheus.base + "/api/v1/alerts")[2])["data"]["alerts"]
        self.assertEqual(sorted((a["labels"]["alertname"], a["labels"].get("reader"))
                                for a in alerts if a["labels"].get("component") == "reader"),
                         [("QuilmarkReaderDisconnected", "lost")])
        self.assertEqual(scraped("ALERTS"), {"lost": 1})
        states = scraped("quilmark_reader_state == 1")
        self.assertEqual(set(states), {"early", "steady", "lost"})
        self.assertEqual(scraped('quilmark_reader_state{state="running"} == 1'), {"steady": 1})
        self.assertEqual(scraped('quilmark_reader_state{state="reconnecting"} == 1'), {"lost": 1})
        # What tells the two apart: both have their port closed.
        self.assertEqual(scraped("quilmark_reader_connected == 0"), {"early": 0, "lost": 0})
        self.assertEqual(scraped("quilmark_disconnections_total"),
                         {"early": 0, "steady": 0, "lost": 1})
        self.assertEqual(scraped("quilmark_max_error_rate_ratio"), {"early": 0.025})
        started = scraped("quilmark_run_start_time_seconds")
        self.assertEqual(set(started), {"early", "steady", "lost"})
        for reader, t in started.items():
            self.assertLess(abs(t - time.time()), 300, reader)

    def test_an_unusable_metrics_output_ends_the_run_before_the_first_exchange(self):
        sim = self.sim("sim")
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.cleanups.append(taken.close)
        port = taken.getsockname()[1]
        missing = os.path.join(self.dir, "missing", "m.prom")
        cases = [  # (options, status, message)
            (["--metrics-listen", "127.0.0.1:%d" % port], 4,
             "--metrics-listen 127.0.0.1:%d: Address already in use" % port),
            (["--metrics-file", missing], 4, "--metrics-file " + missing + ": its folder"),
            (["--metrics-listen", "::1:9464"], 2, "an IPv6 address goes in brackets"),
            (["--metrics-file", os.path.join(self.dir, "r.json"), "--report",
              os.path.join(self.dir, "r.json")], 2, "are one file"),
        ]
        for options, status, message in cases:
            with self.subTest(options=options):
                done = subprocess.run([AUTOTEST, "--port", sim.path, "--test", "icc",
                                       "--cycles", "1", *options],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(sim.fault_counts()["commands"], 0, "an exchange was made")

    def test_ipv6_and_the_default_host(self):
        sim = self.sim("sim", "nak every 2 cmd C81")
        cases = [("[::1]:0", "http://[::1]:"), (":0", "http://127.0.0.1:")]
        for address, prefix in cases:
            with self.subTest(address=address):
                f = report_files(self.dir, "v6")
                err = os.path.join(self.dir, "v6.stderr")
                with open(err, "w") as e:
                    proc = subprocess.Popen(
                        [AUTOTEST, "--port", sim.path, "--test", "icc", "--wait-ms", "60000",
                         "--metrics-listen", address, *report_options(f)],
                        stdout=subprocess.DEVNULL, stderr=e)
                try:
                    wait_for(lambda: "/metrics" in read_text(err), "the metrics address")
                    url = read_text(err).split("metrics at ", 1)[1].split()[0]
                    self.assertTrue(url.startswith(prefix), url)
                    self.assertIn("quilmark_run_info{", http_get(url)[2])
                finally:
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(timeout=30)

    def test_a_scraped_run_waits_for_one_last_scrape_and_an_unscraped_one_does_not(self):
        # The end's figures (the reader done) reach Prometheus before the target goes away, so
        # a rack that ran to its end is not taken for a runner that died.
        env = {**os.environ, "QM_METRICS_LINGER_MS": "60000"}
        for scraped in (True, False):
            with self.subTest(scraped=scraped):
                sim = self.sim("sim-scraped" if scraped else "sim")
                err = os.path.join(self.dir, "linger.stderr")
                with open(err, "w") as e:
                    proc = subprocess.Popen(
                        [AUTOTEST, "--port", sim.path, "--test", "icc", "--tick-ms", "0",
                         "--duration", "3s" if scraped else "1s", "--metrics-listen", ":0"],
                        stdout=subprocess.DEVNULL, stderr=e, env=env)
                self.cleanups.append(lambda p=proc: p.poll() is None and p.kill())
                wait_for(lambda: "/metrics" in read_text(err), "the metrics address")
                url = read_text(err).split("metrics at ", 1)[1].split()[0]
                if not scraped:
                    self.assertEqual(proc.wait(timeout=60), 0)
                    self.assertNotIn("last scrape", read_text(err))
                    continue
                self.assertIn("quilmark_reader_state{", http_get(url)[2])
                wait_for(lambda: "waiting for the last scrape of /metrics (at most 60 s)"
                         in read_text(err), "the wait for the last scrape", timeout=60)
                self.assertIsNone(proc.poll(), "the runner went before its last scrape")
                self.assertIn('quilmark_reader_state{reader="' + sim.path + '",state="done"} 1',
                              http_get(url)[2])
                self.assertEqual(proc.wait(timeout=10), 0)

    def test_prometheus_scrapes_over_tls_with_basic_auth(self):
        # The lab's web configuration: TLS from its CA and a bcrypt user. Prometheus scrapes with
        # the right password; jobs with a wrong one, none, and plain HTTP are each refused, and
        # the run goes on unaffected: its counters as scraped are its report's.
        make_certificates(self.dir)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt
            hashed = crypt.crypt("right", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
        web = os.path.join(self.dir, "web.yml")
        with open(web, "w") as f:
            f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                    "basic_auth_users:\n  prometheus: " + hashed + "\n")
        os.chmod(web, 0o600)
        sim = self.sim("a", "garbage every 5 cmd C22", "nak every 12 cmd C81")
        runner = self.runner("a", sim, "--wait-ms", "60000", "--web-config", web)
        self.assertTrue(runner.url.startswith("https://127.0.0.1:"), runner.url)

        def job(name, scheme="https", password=None):
            j = {"job_name": name, "scheme": scheme,
                 "static_configs": [{"targets": [runner.target]}]}
            if scheme == "https":
                j["tls_config"] = {"ca_file": os.path.join(self.dir, "ca.crt")}
            if password:
                j["basic_auth"] = {"username": "prometheus", "password": password}
            return j
        prometheus = Prometheus(self.dir, None, [
            job("quilmark", password="right"), job("wrong", password="wrong"), job("none"),
            job("plain", scheme="http")])
        self.cleanups.append(prometheus.stop)
        wait_for(lambda: sim.fault_counts().get("nak", 0) >= 1, "the reader held")
        wait_for(lambda: prometheus.query(
            'quilmark_exchanges_total{step="power-on",outcome="failed"} == 1'),
            "Prometheus to scrape the held runner", timeout=60)
        wait_for(lambda: all(h != "unknown" for h, _ in prometheus.targets().values()),
                 "every job to scrape once", timeout=60)
        targets = prometheus.targets()
        self.assertEqual(targets["quilmark"], ("up", ""))
        for name in ("wrong", "none"):
            self.assertEqual(targets[name][0], "down")
            self.assertIn("401 Unauthorized", targets[name][1])
        self.assertEqual(targets["plain"][0], "down")
        scraped = {(s["metric"]["step"], s["metric"]["outcome"]): float(s["value"][1])
                   for s in prometheus.query('quilmark_exchanges_total{job="quilmark"}')}
        code, out = runner.stop()
        self.assertEqual(code, 143, out)
        report = load_report(runner.files, self.schema)
        self.assertGreater(report["failed_cycles"], 0)
        for step in report["steps"]:
            for outcome, field in (("positive", "positive"), ("refused", "negative"),
                                   ("failed", "failed")):
                self.assertEqual(scraped[(step["name"], outcome)], step[field],
                                 (step["name"], outcome))

    def test_hostile_clients_neither_grow_nor_hold_the_listener_nor_the_exit(self):
        # One client sends header lines without end, then 200 hold half a request each (half of
        # them from the scraper's own address): the flood is refused at the head's bound, the
        # scrape is answered at once, and SIGINT ends the runner at once with them connected.
        sim = self.sim("sim", "nak every 2 cmd C81")
        runner = self.runner("flood", sim, "--wait-ms", "60000")
        host, port = runner.target.rsplit(":", 1)
        port = int(port)
        self.assertEqual(http_get(runner.url)[0], 200)
        before = peak_kib(runner.proc.pid)
        sent = 0
        with socket.create_connection((host, port), timeout=10) as flood:
            chunk = b"X: y\r\n" * 10000
            try:
                flood.sendall(b"GET /metrics HTTP/1.1\r\n")
                while sent < 64 << 20:
                    flood.sendall(chunk)
                    sent += len(chunk)
            except (ConnectionResetError, BrokenPipeError):
                pass
        growth = peak_kib(runner.proc.pid) - before
        print("\nheader flood: %d bytes taken before the close, peak memory +%d KiB"
              % (sent, growth))
        self.assertLess(sent, 16 << 20, "the flood was read on")
        self.assertLess(growth, 4096)

        slow = []
        try:
            for i in range(200):
                s = socket.socket()
                s.bind(("127.0.0.1" if i % 2 else "127.0.0.%d" % (2 + i // 2), 0))
                s.connect((host, port))
                s.sendall(b"GET /metrics HTTP/1.1\r\nX")
                slow.append(s)
            start = time.monotonic()
            status, _, text = http_get(runner.url)
            took = time.monotonic() - start
            print("scrape among 200 slow clients: %.3f s" % took)
            self.assertEqual(status, 200)
            self.assertIn("quilmark_run_info{", text)
            self.assertLess(took, 1.0)

            start = time.monotonic()
            runner.proc.send_signal(signal.SIGINT)
            runner.proc.wait(timeout=30)
            took = time.monotonic() - start
            print("SIGINT to exit with the slow clients connected: %.3f s" % took)
            self.assertEqual(runner.proc.returncode, 130)
            self.assertLess(took, 3.0)
        finally:
            for s in slow:
                s.close()


class AlertRulesTest(unittest.TestCase):
    def test_promtool_checks_the_rules_and_their_unit_test(self):
        for command in (["check", "rules", "quilmark-alerts.yml"],
                        ["test", "rules", "quilmark-alerts.test.yml"]):
            with self.subTest(command=command):
                done = subprocess.run([PROMTOOL, *command], cwd=RULES, capture_output=True,
                                      text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("SUCCESS", done.stdout)

    def test_amtool_checks_the_routing_and_every_rule_reaches_its_receiver(self):
        # The routing example is a configuration Alertmanager takes, and each alert of the rules
        # file, with its own labels, goes to the receiver of its severity (none falls through to
        # the default route by a label the routing does not know).
        done = subprocess.run([AMTOOL, "check-config", "alertmanager.yml"], cwd=RULES,
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("SUCCESS", done.stdout)
        with open(os.path.join(RULES, "quilmark-alerts.yml")) as f:
            rules = [r for g in yaml.safe_load(f)["groups"] for r in g["rules"]]
        receivers = {"critical": "lab-oncall", "warning": "lab-daily"}
        self.assertEqual(len(rules), 5)
        for rule in rules:
            with self.subTest(alert=rule["alert"]):
                labels = dict(rule["labels"], alertname=rule["alert"], job="quilmark",
                              instance="rack:9464", reader="a")
                done = subprocess.run(
                    [AMTOOL, "config", "routes", "test", "--config.file=alertmanager.yml",
                     *("%s=%s" % item for item in labels.items())],
                    cwd=RULES, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(done.stdout.strip(), receivers[rule["labels"]["severity"]])


if __name__ == "__main__":
    unittest.main()
