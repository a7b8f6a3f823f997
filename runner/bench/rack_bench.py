#!/usr/bin/python3
"""A rack of readers in one quilmark-autotest process against as many simulators, each paced as a
line of 115200 baud (quilmark-sim --pace 115200), the ICC test with --tick-ms 0 and every report.

    rack_bench.py [--build DIR] [--seconds S] [--readers 1,4,16,32] [--long EXCHANGES]

For each rack size it prints the exchanges per second of each reader (mean and the slowest), the
rack's total, the runner's processor time (user + system, from wait4) as a share of one core and
per exchange, its largest resident memory (sampled every 100 ms from /proc), and, for comparison,
the mean exchanges per second of as many single-reader runners run at once as separate processes
on the same simulators (what the host gives without the rack). Then it compares:

- each reader's rate in the rack with the rate of the one-reader rack of the same run;
- the runner's processor time per exchange with that of the single-reader command line
  (--port/--test, run here alone on one simulator for the same time);
- the resident memory a reader adds (from the largest rack against the one-reader rack);
- with --long N (default 1000000; 0: skip), a 16-reader rack run until N exchanges in all: its
  resident memory at 10 % of the run against the largest sample after it.

The simulators are started and stopped here by PID. Build in release for figures:
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_CONSOLE=OFF
    ninja -C build/release quilmark-autotest quilmark-sim
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class Sims:
    """n simulators, paced, each on a pseudo-terminal."""

    def __init__(self, sim, n, pace):
        self.procs = []
        self.paths = []
        for _ in range(n):
            p = subprocess.Popen([sim, "--auto-reinsert", "--pace", str(pace)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.procs.append(p)
            self.paths.append(p.stdout.readline().strip())

    def stop(self):
        for p in self.procs:
            os.kill(p.pid, signal.SIGTERM)
        for p in self.procs:
            p.wait(timeout=10)
            p.stdout.close()


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_measured(cmd):
    """Runs cmd; returns (wall s, cpu s, [(t, rss KiB)], exit status)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples = []
    result = {}

    def wait():
        _, status, usage = os.wait4(proc.pid, 0)
        result["cpu"] = usage.ru_utime + usage.ru_stime
        result["status"] = os.waitstatus_to_exitcode(status)
        result["wall"] = time.monotonic() - start

    waiter = threading.Thread(target=wait)
    waiter.start()
    while waiter.is_alive():
        samples.append((time.monotonic() - start, rss_kib(proc.pid)))
        waiter.join(0.1)
    proc.returncode = result["status"]
    return result["wall"], result["cpu"], [s for s in samples if s[1] > 0], result["status"]


def separate_processes(autotest, paths, seconds, folder):
    """One single-reader runner a simulator, all at once (the host's own limit, for comparison):
    the exchanges per second of each."""
    procs = []
    for i, port in enumerate(paths):
        f = os.path.join(folder, f"sep{len(paths)}-{i}.json")
        procs.append((f, subprocess.Popen(
            [autotest, "--port", port, "--test", "icc", "--tick-ms", "0", "--duration",
             f"{seconds}s", "--report", f], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)))
    rates = []
    for f, p in procs:
        p.wait(timeout=seconds + 60)
        with open(f) as j:
            r = json.load(j)
        rates.append(r["exchanges"] / r["elapsed_s"])
    return rates


def rack_toml(path, ports, seconds, cycles=0):
    with open(path, "w") as f:
        f.write('[defaults]\ntest = "icc"\ntick_ms = 0\n')
        if seconds:
            f.write(f'duration = "{seconds}s"\n')
        if cycles:
            f.write(f"cycles = {cycles}\n")
        for i, port in enumerate(ports):
            f.write(f'\n[[reader]]\nid = "slot-{i:02}"\nport = "{port}"\n')


def reports(out, n):
    rs = []
    for i in range(n):
        with open(os.path.join(out, "latest", f"slot-{i:02}", "report.json")) as f:
            rs.append(json.load(f))
    return rs


def run_long(a, autotest, sim, tmp):
    """The 16-reader rack until a.long exchanges in all, and its memory over the run."""
    n = 16
    sims = Sims(sim, n, a.pace)
    try:
        out = os.path.join(tmp.name, "long")
        rack = os.path.join(tmp.name, "long.toml")
        # The ICC test's clean cycle is 7 exchanges: enough cycles a reader for the total.
        rack_toml(rack, sims.paths, 0, cycles=-(-a.long // (7 * n)))
        wall, cpu, samples, status = run_measured(
            [autotest, "--rack", rack, "--out", out,
             *(["--snapshot", a.snapshot] if a.snapshot else [])])
        rs = reports(out, n)
    finally:
        sims.stop()
    exchanges = sum(r["exchanges"] for r in rs)
    print(f"the long run's snapshots: every {a.snapshot or '60s'}")
    # The reports' first snapshot (60 s) makes each reader's thread build its JSON and HTML
    # once, and its allocator keeps that memory for the next: the figure that must stay flat
    # is the one after it.
    curve = "  ".join(f"{int(q * 100)} % {max(v for t, v in samples if t <= wall * q) / 1024:.2f}"
                      for q in (0.1, 0.25, 0.5, 0.75, 1.0))
    print(f"16 readers, {exchanges} exchanges in {wall:.0f} s; largest RSS (MB) up to: "
          f"{curve}")
    first = 70  # s: after the first snapshot
    if wall > 2 * first:
        at = next(v for t, v in samples if t >= first)
        after = max(v for t, v in samples if t >= first)
        print(f"RSS {at / 1024:.2f} MB at {first} s (after the first snapshot), at most "
              f"{after / 1024:.2f} MB after it ({after - at:+d} KiB)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build", "release"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--readers", default="1,4,16,32")
    ap.add_argument("--long", type=int, default=1000000)
    ap.add_argument("--pace", type=int, default=115200)
    ap.add_argument("--snapshot", default="", help="the long run's --snapshot (default: 60s)")
    a = ap.parse_args()
    autotest = os.path.join(a.build, "runner", "quilmark-autotest")
    sim = os.path.join(a.build, "sim", "quilmark-sim")
    sizes = [int(n) for n in a.readers.split(",") if n]
    tmp = tempfile.TemporaryDirectory()

    print(f"quilmark-autotest --rack, ICC test, --tick-ms 0, simulators --pace {a.pace}, "
          f"{a.seconds} s a run, {os.cpu_count()} cores")

    if not sizes:
        return run_long(a, autotest, sim, tmp)

    # The single-reader command line alone, for its processor time per exchange.
    sims = Sims(sim, 1, a.pace)
    try:
        f = os.path.join(tmp.name, "single")
        wall, cpu, samples, status = run_measured(
            [autotest, "--port", sims.paths[0], "--test", "icc", "--tick-ms", "0", "--duration",
             f"{a.seconds}s", "--report", f + ".json", "--html", f + ".html", "--junit",
             f + ".xml", "--csv", f + ".csv", "--log", f + ".log"])
        with open(f + ".json") as j:
            single = json.load(j)
    finally:
        sims.stop()
    single_cpu_us = cpu / single["exchanges"] * 1e6
    print(f"single reader (--port): {single['exchanges'] / single['elapsed_s']:.1f} exch/s, "
          f"CPU {single_cpu_us:.1f} us/exchange, RSS {max(s[1] for s in samples) / 1024:.1f} MB")
    print()
    print(f"{'readers':>7} {'exch/s/reader':>13} {'slowest':>8} {'total/s':>9} "
          f"{'CPU %':>6} {'CPU us/exch':>11} {'RSS MB':>7} {'as processes':>13}")
    rows = {}
    for n in sizes:
        sims = Sims(sim, n, a.pace)
        try:
            out = os.path.join(tmp.name, f"rack{n}")
            rack = os.path.join(tmp.name, f"rack{n}.toml")
            rack_toml(rack, sims.paths, a.seconds)
            wall, cpu, samples, status = run_measured(
                [autotest, "--rack", rack, "--out", out])
            rs = reports(out, n)
            separate = separate_processes(autotest, sims.paths, a.seconds, tmp.name)
        finally:
            sims.stop()
        rates = [r["exchanges"] / r["elapsed_s"] for r in rs]
        exchanges = sum(r["exchanges"] for r in rs)
        rss = max(s[1] for s in samples) / 1024
        rows[n] = dict(rate=sum(rates) / n, slowest=min(rates), cpu_us=cpu / exchanges * 1e6,
                       rss=rss, status=status, separate=sum(separate) / n)
        print(f"{n:>7} {sum(rates) / n:>13.1f} {min(rates):>8.1f} {sum(rates):>9.1f} "
              f"{100 * cpu / wall:>6.1f} {cpu / exchanges * 1e6:>11.1f} {rss:>7.1f} "
              f"{sum(separate) / n:>13.1f}")

    print()
    base = rows[sizes[0]]
    for n in sizes[1:]:
        r = rows[n]
        print(f"{n} readers: each reader {100 * (r['rate'] / base['rate'] - 1):+.1f} % "
              f"(slowest {100 * (r['slowest'] / base['rate'] - 1):+.1f} %) against "
              f"{sizes[0]} alone; CPU per exchange {100 * (r['cpu_us'] / single_cpu_us - 1):+.1f} % "
              f"against the single-reader runner; {n} separate runners: "
              f"{100 * (r['separate'] / rows[sizes[0]]['separate'] - 1):+.1f} % each")
    if len(sizes) > 1:
        big = sizes[-1]
        per = (rows[big]["rss"] - base["rss"]) / (big - sizes[0]) * 1024
        print(f"resident memory per reader: {per:.0f} KiB ({sizes[0]} -> {big} readers)")

    if a.long:
        run_long(a, autotest, sim, tmp)
    tmp.cleanup()


if __name__ == "__main__":
    sys.exit(main())
