#!/usr/bin/python3
"""The cost of a rack whose readers all run one large sequence file: the time until the first
reader opens its port, the whole run's time and processor time, and the runner's largest resident
memory (wait4).

    shared_sequence_bench.py [--autotest PROGRAM] [--readers 8] [--kib 35]

The sequence is generated: about KIB KiB of steps, each with two regular expressions of counted
repetitions (a large compiled program each). The readers' ports do not exist, so each reader
stops at its port and the run ends with exit status 3; the time to the first port is the time
the sequence files took to load (taken from the first open of a port under strace, which slows
the run a little). Nothing else is started.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def sequence_text(kib):
    text = 'name = "big"\n'
    i = 0
    while len(text) < kib * 1024 and i < 256:
        text += (f'[[step]]\nname = "s{i}"\nsend = "C30"\n'
                 "expect = '^P(?:[0-9A-F][0-9A-F]|\\w\\d){100}'\n"
                 f"capture = {{ v{i % 60} = {{ regex = '^P((?:[0-9A-F]{{2}}){{60}})' }} }}\n")
        i += 1
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--autotest",
                        default=os.path.join(TOP, "build", "test", "runner", "quilmark-autotest"))
    parser.add_argument("--readers", type=int, default=8)
    parser.add_argument("--kib", type=int, default=35)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "big.toml"), "w") as f:
            f.write(sequence_text(args.kib))
        rack = os.path.join(d, "rack.toml")
        with open(rack, "w") as f:
            for i in range(args.readers):
                f.write(f'[[reader]]\nid = "r{i}"\nport = "{d}/no-port-{i}"\n'
                        'sequence = "big.toml"\ncycles = 1\nreconnect = false\n\n')
        out = os.path.join(d, "out")
        start = time.monotonic()
        proc = subprocess.Popen([args.autotest, "--rack", rack, "--out", out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - start
        print(f"{args.readers} readers, one {os.path.getsize(os.path.join(d, 'big.toml'))} byte "
              f"sequence: exit {os.waitstatus_to_exitcode(status)}, {seconds:.2f} s, "
              f"{usage.ru_utime + usage.ru_stime:.2f} s processor, "
              f"{usage.ru_maxrss / 1024:.0f} MiB resident at most")
        strace = shutil.which("strace")
        if strace:
            shutil.rmtree(out, ignore_errors=True)
            trace = os.path.join(d, "trace")
            subprocess.run([strace, "-f", "--seccomp-bpf", "-ttt", "-e", "trace=execve,openat",
                            "-o", trace, args.autotest, "--rack", rack, "--out", out],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(trace) as f:
                lines = f.read().splitlines()
            begin = float(lines[0].split()[1])
            first = next(float(line.split()[1]) for line in lines if "no-port-" in line)
            print(f"the first port opened {first - begin:.2f} s after the start (under strace)")


if __name__ == "__main__":
    main()
