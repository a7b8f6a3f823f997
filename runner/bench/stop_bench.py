#!/usr/bin/python3
"""How long quilmark-autotest takes from SIGINT to its exit while it waits in an exchange whose
reply drips without end (link/bench/drip_peer.py: STX, then a byte every 0.5 s), every report
written. Not a test: it prints the figures.

    stop_bench.py AUTOTEST [--runs 20] [--baud 9600]

Each run starts the peer and the runner (with --log, --report, --csv, --junit and --html),
waits for the runner's Set line and then a little longer, so that the init exchange is dripping,
sends SIGINT and measures two times: until the exchange ended (the time stamp of the log's
"Stopped by SIGINT" line, whole milliseconds, against the wall clock when the signal was sent)
and until the runner has exited with every report written. It checks the exit status (130) and
that the JSON report is there. Build in release for figures."""
import argparse
import datetime
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

DRIP_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "link", "bench",
                         "drip_peer.py")


def one_run(autotest, folder, baud, n):
    link = os.path.join(folder, f"drip{n}")
    peer = subprocess.Popen([sys.executable, DRIP_PEER, link], stdout=subprocess.PIPE, text=True)
    try:
        peer.stdout.readline()
        files = {k: os.path.join(folder, f"run{n}.{k}") for k in ("log", "json", "csv", "xml",
                                                                  "html")}
        runner = subprocess.Popen(
            [autotest, "--port", link, "--baud", str(baud), "--test", "icc",
             "--log", files["log"], "--report", files["json"], "--csv", files["csv"],
             "--junit", files["xml"], "--html", files["html"]],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(files["log"]) and " Set " in open(files["log"]).read():
                break
            time.sleep(0.005)
        time.sleep(0.2)  # into the dripping reply
        sent_wall = time.time()
        sent = time.monotonic()
        runner.send_signal(signal.SIGINT)
        status = runner.wait(timeout=30)
        took = time.monotonic() - sent
        if status != 130 or not os.path.exists(files["json"]):
            raise SystemExit(f"run {n}: exit status {status}, report there: "
                             f"{os.path.exists(files['json'])}")
        stopped = next(line for line in open(files["log"]) if "Stopped by SIGINT" in line)
        ended = datetime.datetime.fromisoformat(stopped.split(" ", 1)[0]).timestamp()
        # The log's time stamps are whole milliseconds, cut, not rounded: never before the signal.
        return max(ended - sent_wall, 0.0), took
    finally:
        peer.send_signal(signal.SIGTERM)
        peer.communicate(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("autotest")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--baud", type=int, default=9600)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        times = [one_run(args.autotest, folder, args.baud, n) for n in range(args.runs)]
    for what, column in (("the exchange ended", 0), ("exit, every report written", 1)):
        ms = sorted(t[column] * 1000 for t in times)
        print(f"SIGINT to {what} (dripping reply at {args.baud} baud, {args.runs} runs): "
              f"median {statistics.median(ms):.1f} ms, max {ms[-1]:.1f} ms")


if __name__ == "__main__":
    main()
