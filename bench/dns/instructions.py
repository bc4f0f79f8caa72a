#!/usr/bin/env python3
"""Instructions per query of the real `sorvanta debug`, counted by callgrind: a figure that does
not depend on the machine's load, unlike CPU time. The program runs under valgrind with the same
blocklist and nsd upstream as bench.py; dnsperf sends blocked and then cached names at a fixed
rate, and the instructions of that stretch (all threads) are divided by the answered queries.

Usage: bench/dns/instructions.py --sorvanta build/release/bin/sorvanta [--rate 4000] [--seconds 4]
With SV_KEEP_CALLGRIND=PATH the two dumps are kept as PATH.blocked and PATH.cached, for
`callgrind_annotate --inclusive=yes PATH.blocked`.
Needs valgrind besides what bench/dns/run.sh installs (dnsperf, nsd, the EasyList copy).
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def total_instructions(path):
    out = subprocess.run(["callgrind_annotate", path], capture_output=True, text=True).stdout
    m = re.search(r"^\s*([\d,]+)\s.*PROGRAM TOTALS", out, re.M)
    return int(m.group(1).replace(",", "")) if m else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvanta", required=True)
    ap.add_argument("--rate", type=int, default=4000, help="queries per second sent")
    ap.add_argument("--seconds", type=int, default=4)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="svdnsinstr.")
    try:
        blocked, allowed = bench.write_inputs(work)
        nsd_port = bench.start_nsd(work, allowed)
        out = f"{work}/callgrind.out"
        program = args.sorvanta
        # start_sorvanta runs args.sorvanta: a small wrapper puts valgrind in front of it.
        wrapper = f"{work}/under-callgrind"
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file={out} {program} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        args.sorvanta = wrapper
        p, port = bench.start_sorvanta(args, work, nsd_port)
        bench.wait_answering(port, timeout=180)
        subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", f"{work}/q-cached", "-n", "2", "-Q",
                        "2000"], capture_output=True, timeout=120)  # every allowed name cached
        bench.dnsperf(port, f"{work}/q-blocked", 3, rate=3000)  # the histories fill up
        for mode in ("blocked", "cached"):
            subprocess.run(["callgrind_control", "-z", str(p.pid)], capture_output=True, check=True)
            r = bench.dnsperf(port, f"{work}/q-{mode}", args.seconds, rate=args.rate)
            subprocess.run(["callgrind_control", "-d", mode, str(p.pid)], capture_output=True, check=True)
            dump = max(glob.glob(f"{out}*"), key=os.path.getmtime)
            ir = total_instructions(dump)
            if os.environ.get("SV_KEEP_CALLGRIND"):
                shutil.copy(dump, f"{os.environ['SV_KEEP_CALLGRIND']}.{mode}")
            print(f"{mode:8} {r['completed']:8.0f} queries  {ir / max(1, r['completed']):8.0f} instructions per query",
                  flush=True)
    finally:
        bench.stop_all()


if __name__ == "__main__":
    main()
