#!/usr/bin/env python3
"""Instructions per query of the real `sorvanta debug` and of unbound, both counted by callgrind:
a figure that does not depend on the machine's load, unlike CPU time. Each server runs under
valgrind in turn with the same blocklist, nsd upstream and query files as bench.py; dnsperf sends
blocked and then cached names at a fixed rate, and the instructions of that stretch (all threads)
are divided by the answered queries. The last lines give our figure as a share of unbound's.
Queries per wake-up (answered queries over epoll_wait calls) says how much of the figure is the
event loop's: it moves with timing, and the instruction figure with it, by a few per cent from
run to run.

Usage: bench/dns/instructions.py --sorvanta build/release/bin/sorvanta [--rate 4000] [--seconds 4]
                                 [--no-unbound] [--unbound-threads 2]
With SV_KEEP_CALLGRIND=PATH the dumps are kept as PATH.<server>.blocked and PATH.<server>.cached,
for `callgrind_annotate --inclusive=yes PATH.sorvanta.blocked`.
Needs valgrind besides what bench/dns/run.sh installs (dnsperf, unbound, nsd, the EasyList copy).
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

MODES = ("blocked", "cached")


def total_instructions(path):
    out = subprocess.run(["callgrind_annotate", path], capture_output=True, text=True).stdout
    m = re.search(r"^\s*([\d,]+)\s.*PROGRAM TOTALS", out, re.M)
    return int(m.group(1).replace(",", "")) if m else 0


def wakeups(path):
    """Calls of epoll_wait in a dump: how often the server woke up (both servers wait in it)."""
    names, callee, total = {}, None, 0
    with open(path) as f:
        for line in f:
            m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line)
            if m:
                if m.group(2):
                    names[m.group(1)] = m.group(2)
                callee = names.get(m.group(1), "")
                continue
            if line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\)(?: (.*))?", line)
                if m and m.group(2):
                    names[m.group(1)] = m.group(2)
                continue
            m = re.match(r"calls=(\d+)", line)
            if m and callee and "epoll_wait" in callee:
                total += int(m.group(1))
    return total


def under_callgrind(work, name, program):
    """A wrapper script that runs `program` under callgrind, and where its dumps go."""
    out = f"{work}/callgrind.{name}.out"
    wrapper = f"{work}/{name}-under-callgrind"
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file={out} {program} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return wrapper, out


def count(name, p, port, out, work, args):
    """Warms the server up, then counts each mode; {mode: (answered, instructions per query)}."""
    # Both start slowly under valgrind (unbound reads its 80,000 local zones).
    bench.wait_answering(port, timeout=600)
    bench.wait_answering(port, bench_blocked_name(work), timeout=120)
    subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", f"{work}/q-cached", "-n", "2", "-Q",
                    "1000"], capture_output=True, timeout=300)  # every allowed name cached
    bench.dnsperf(port, f"{work}/q-blocked", 3, rate=args.rate)  # our histories fill up
    res = {}
    for mode in MODES:
        subprocess.run(["callgrind_control", "-z", str(p.pid)], capture_output=True, check=True)
        r = bench.dnsperf(port, f"{work}/q-{mode}", args.seconds, rate=args.rate)
        subprocess.run(["callgrind_control", "-d", mode, str(p.pid)], capture_output=True, check=True)
        dump = max(glob.glob(f"{out}*"), key=os.path.getmtime)
        ir = total_instructions(dump)
        if os.environ.get("SV_KEEP_CALLGRIND"):
            shutil.copy(dump, f"{os.environ['SV_KEEP_CALLGRIND']}.{name}.{mode}")
        res[mode] = (r["completed"], r["lost"], ir / max(1, r["completed"]))
        woke = wakeups(dump)
        print(f"{mode:8} {name:9} {r['completed']:8.0f} answered {r['lost']:6.0f} lost "
              f"{res[mode][2]:8.0f} instructions per query  {r['completed'] / max(1, woke):5.2f} queries per wake-up",
              flush=True)
    bench.stop(p)
    return res


def bench_blocked_name(work):
    with open(f"{work}/q-blocked") as f:
        return f.readline().split()[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sorvanta", required=True)
    ap.add_argument("--rate", type=int, default=4000, help="queries per second sent")
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--no-unbound", action="store_true", help="count our server only")
    ap.add_argument("--unbound-threads", type=int, default=os.cpu_count(),
                    help="unbound's threads (default: one per CPU, as in bench.py)")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="svdnsinstr.")
    try:
        blocked, allowed = bench.write_inputs(work)
        nsd_port = bench.start_nsd(work, allowed)
        results = {}

        wrapper, out = under_callgrind(work, "sorvanta", args.sorvanta)
        p, port = bench.start_sorvanta(types.SimpleNamespace(sorvanta=wrapper), work, nsd_port)
        results["sorvanta"] = count("sorvanta", p, port, out, work, args)

        if not args.no_unbound:
            # start_unbound runs `unbound` from PATH: a directory whose unbound is the wrapper.
            wrapper, out = under_callgrind(work, "unbound", shutil.which("unbound") or "/usr/sbin/unbound")
            shim = f"{work}/shim"
            os.makedirs(shim)
            os.symlink(wrapper, f"{shim}/unbound")
            path = os.environ["PATH"]
            os.environ["PATH"] = f"{shim}:{path}"
            try:
                p, port = bench.start_unbound(types.SimpleNamespace(threads=args.unbound_threads), work, nsd_port,
                                              blocked)
            finally:
                os.environ["PATH"] = path
            results["unbound"] = count("unbound", p, port, out, work, args)
            print("\ninstructions per query, ours against unbound's")
            for mode in MODES:
                ours, theirs = results["sorvanta"][mode][2], results["unbound"][mode][2]
                print(f"{mode:8} sorvanta {ours:8.0f}  unbound {theirs:8.0f}  ratio {ours / theirs:5.2f}", flush=True)
    finally:
        bench.stop_all()


if __name__ == "__main__":
    main()
