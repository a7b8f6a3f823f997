"""The Grafana dashboard packaging/grafana/quilmark-rack.json, checked without Grafana.

Its structure is read as Grafana imports it (the data source a variable, unique ids, a grid
without overlaps, a row repeated per reader), and every query of every panel runs against a real
Prometheus (Debian's /usr/bin/prometheus) scraping a real rack of two simulated readers, with the
dashboard's variables replaced as Grafana replaces them: each must be accepted and return data.
The rack, its simulators and Prometheus are started by the test and stopped again by PID.
"""

import json
import os
import re
import signal
import subprocess
import tempfile
import unittest
import urllib.parse

from metrics_test import Prometheus, http_get
from runner_test import AUTOTEST, Sim, read_text, wait_for

DASHBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                         "grafana", "quilmark-rack.json")
DATASOURCE = {"type": "prometheus", "uid": "${DS_PROMETHEUS}"}
# Grafana's own variables, as it would set them for a 5-minute range and a 15 s scrape interval.
# $__interval as Grafana picks it for a short range on a wide panel: the scrape interval here.
BUILTIN = {"__rate_interval": "1m", "__interval": "1s", "__interval_ms": "1000", "__range": "5m",
           "__range_s": "300", "__range_ms": "300000"}
VARIABLE = re.compile(r"\$\{(\w+)\}|\$(\w+)")
LABEL_VALUES = re.compile(r"^label_values\((.+),\s*(\w+)\)$")


def load_dashboard():
    with open(DASHBOARD) as f:
        return json.load(f)


def all_panels(dashboard):
    """Every panel, the rows' own too (a collapsed row holds its panels in its "panels")."""
    for panel in dashboard["panels"]:
        yield panel
        yield from panel.get("panels", [])


def regex_value(values):
    """A multi-value variable's text in a PromQL regex matcher, as Grafana writes it: each value's
    regex characters escaped (a backslash doubled for the PromQL string), several as (a|b)."""
    escaped = [re.sub(r"[\\^$*+?.()|{}\[\]]", lambda m: "\\\\" + m.group(0), v) for v in values]
    return escaped[0] if len(escaped) == 1 else "(" + "|".join(escaped) + ")"


def substitute(expr, values):
    def one(match):
        name = match.group(1) or match.group(2)
        if name not in values:
            raise AssertionError("unknown variable $%s in %r" % (name, expr))
        return values[name]
    return VARIABLE.sub(one, expr)


def query_text(variable):
    query = variable["query"]
    return query["query"] if isinstance(query, dict) else query


class DashboardStructureTest(unittest.TestCase):
    def setUp(self):
        self.dashboard = load_dashboard()
        self.variables = {v["name"]: v for v in self.dashboard["templating"]["list"]}

    def test_it_imports_into_any_grafana_with_its_own_data_source_variable(self):
        d = self.dashboard
        self.assertGreaterEqual(d["schemaVersion"], 36)  # panels' datasource as {type, uid}
        self.assertIsNone(d["id"])
        self.assertEqual(d["uid"], "quilmark-rack")
        ds = self.variables["DS_PROMETHEUS"]
        self.assertEqual((ds["type"], ds["query"]), ("datasource", "prometheus"))
        for name, multi in (("job", False), ("instance", True), ("reader", True)):
            with self.subTest(variable=name):
                v = self.variables[name]
                self.assertEqual((v["type"], v["datasource"], v["multi"], v["includeAll"]),
                                 ("query", DATASOURCE, multi, multi))
                self.assertRegex(query_text(v), LABEL_VALUES)
        self.assertEqual(self.variables["job"]["current"]["value"], "quilmark")

    def test_every_panel_has_the_variable_data_source_a_unique_id_and_a_place(self):
        ids = [p["id"] for p in all_panels(self.dashboard)]
        self.assertEqual(len(ids), len(set(ids)), "panel ids repeat")
        boxes = []
        for panel in all_panels(self.dashboard):
            with self.subTest(panel=panel["title"]):
                g = panel["gridPos"]
                self.assertTrue(all(isinstance(g[k], int) for k in "xywh"), g)
                self.assertTrue(g["x"] >= 0 and g["w"] > 0 and g["x"] + g["w"] <= 24, g)
                for x, y, w, h, title in boxes:
                    self.assertFalse(g["x"] < x + w and x < g["x"] + g["w"] and
                                     g["y"] < y + h and y < g["y"] + g["h"],
                                     "overlaps " + title)
                boxes.append((g["x"], g["y"], g["w"], g["h"], panel["title"]))
                if panel["type"] == "row":
                    continue
                self.assertEqual(panel["datasource"], DATASOURCE)
                self.assertTrue(panel["targets"])
                refs = [t["refId"] for t in panel["targets"]]
                self.assertEqual(len(refs), len(set(refs)))
                for t in panel["targets"]:
                    self.assertEqual(t["datasource"], DATASOURCE, t["refId"])
                    # A multi-value variable is a regex once All or two values are chosen.
                    for name in ("instance", "reader"):
                        self.assertNotRegex(t["expr"], r'[^~]"\$%s"' % name, t["refId"])

    def test_a_row_repeated_per_reader_holds_the_readers_panels(self):
        rows = [p for p in self.dashboard["panels"] if p["type"] == "row"]
        repeated = [r for r in rows if r.get("repeat") == "reader"]
        self.assertEqual(len(repeated), 1)
        row = repeated[0]
        # Not collapsed: its panels are the ones after it, up to the next row.
        self.assertFalse(row["collapsed"])
        after = self.dashboard["panels"][self.dashboard["panels"].index(row) + 1:]
        titles = {p["title"] for p in after}
        self.assertTrue({"State", "Error rate against its limit", "Exchanges by outcome",
                         "Exchange time quantiles", "Disconnections", "Time reconnecting",
                         "Failures by step and code"} <= titles, titles)
        self.assertFalse([p for p in after if p["type"] == "row"])
        for panel in after:
            for t in panel["targets"]:
                self.assertIn('reader=~"$reader"', t["expr"], (panel["title"], t["refId"]))


class DashboardQueriesTest(unittest.TestCase):
    """Every query of the dashboard against Prometheus scraping a running rack."""

    # Each reader's faults (a refused power-down passes its cycle, a bad reply to the eject fails
    # it) and its rack file options: one with a limit, one without.
    READERS = {"bench/a": (("refuse 99 every 4 cmd C80", "badbcc every 3 cmd C30"),
                           "max_error_rate = 90\n"),
               "bench/b": (("badbcc every 5 cmd C30",), "")}

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.cleanups = []

    def tearDown(self):
        for stop in reversed(self.cleanups):
            try:
                stop()
            except Exception:  # the test's own failure is the one to report
                pass
        self.folder.cleanup()

    def start_rack(self):
        rack = os.path.join(self.dir, "rack.toml")
        with open(rack, "w") as f:
            f.write('[defaults]\ntest = "icc"\ntick_ms = 0\n')  # no bound: it runs until stopped
            for i, (reader, (faults, options)) in enumerate(self.READERS.items()):
                sim = Sim(self.dir, name="sim%d" % i)
                self.cleanups.append(sim.stop)
                for rule in faults:
                    sim.control("fault " + rule)
                f.write(f'[[reader]]\nid = "{reader}"\nport = "{sim.path}"\n{options}')
        err = os.path.join(self.dir, "rack.stderr")
        with open(err, "w") as e:
            proc = subprocess.Popen([AUTOTEST, "--rack", rack, "--out",
                                     os.path.join(self.dir, "out"), "--metrics-listen",
                                     "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=e)

        def stop():
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
        self.cleanups.append(stop)
        wait_for(lambda: "/metrics" in read_text(err) or proc.poll() is not None,
                 "the metrics address")
        self.assertIsNone(proc.poll(), read_text(err))
        url = read_text(err).split("metrics at ", 1)[1].split()[0]
        return urllib.parse.urlsplit(url).netloc

    def label_values(self, prometheus, query):
        """What Grafana's label_values(SELECTOR, LABEL) lists: the label API with a match[]."""
        selector, label = LABEL_VALUES.match(query).groups()
        url = "%s/api/v1/label/%s/values?%s" % (
            prometheus.base, label, urllib.parse.urlencode({"match[]": selector}))
        body = json.loads(http_get(url)[2])
        self.assertEqual(body["status"], "success", body)
        return sorted(body["data"])

    def test_every_panel_query_returns_data_from_a_running_rack(self):
        target = self.start_rack()
        prometheus = Prometheus(self.dir, [target])
        self.cleanups.append(prometheus.stop)
        readers = sorted(self.READERS)

        # Five scrapes of each reader, each with a failed cycle among them: enough samples for
        # every rate, and a failure for the failures table.
        def scraped():
            counts = prometheus.query('count_over_time(quilmark_cycles_total{result="failed"}'
                                      '[1m]) >= 5')
            failed = prometheus.query('quilmark_cycles_total{result="failed"} > 0')
            return all({s["metric"]["reader"] for s in r} == set(readers)
                       for r in (counts, failed))
        wait_for(scraped, "five scrapes of each reader with a failed cycle", timeout=90)

        dashboard = load_dashboard()
        variables = {v["name"]: v for v in dashboard["templating"]["list"]}
        values = dict(BUILTIN, DS_PROMETHEUS="prometheus", job="quilmark",
                      instance=regex_value([target]), reader=regex_value(readers),
                      window=variables["window"]["current"]["value"])
        # The variables' own queries list this rack, each with the ones before it chosen.
        for name, expected in (("job", ["quilmark"]), ("instance", [target]),
                               ("reader", readers)):
            with self.subTest(variable=name):
                query = substitute(query_text(variables[name]), values)
                self.assertEqual(self.label_values(prometheus, query), expected)

        # Each panel as Grafana shows it: the rack's with every reader (All), each panel of the
        # repeated row once per reader with $reader that reader alone.
        repeated = False
        runs = []
        for panel in dashboard["panels"]:
            if panel["type"] == "row":
                repeated = panel.get("repeat") == "reader"
                continue
            for reader in readers if repeated else [None]:
                for t in panel["targets"]:
                    runs.append((panel["title"], t, reader))
        self.assertGreater(len(runs), 20)
        print()
        for title, t, reader in runs:
            with self.subTest(panel=title, refId=t["refId"], reader=reader):
                row = dict(values, reader=regex_value([reader])) if reader else values
                result = prometheus.query(substitute(t["expr"], row))
                print("%-30s %s %-8s %d series" % (title, t["refId"], reader or "(all)",
                                                   len(result)))
                # A reader without --max-error-rate has no limit to draw.
                if reader and "quilmark_max_error_rate_ratio" in t["expr"] and \
                        not self.READERS[reader][1]:
                    self.assertEqual(result, [])
                    continue
                self.assertTrue(result, "no data")
                if reader:  # a row's series are its own reader's
                    self.assertEqual({s["metric"].get("reader", reader) for s in result},
                                     {reader})
                if title == "State":  # both readers run: the code of "running"
                    self.assertEqual([s["value"][1] for s in result], ["2"])


if __name__ == "__main__":
    unittest.main()
