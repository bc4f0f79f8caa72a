#!/usr/bin/env python3
"""Two builds of sorvanta against each other and unbound in the same run (shared placement, full
load): queries per second and CPU per query of each, medians of --runs rounds, and the most
queries lost in any round. For telling whether a change made the DNS path cheaper when the
machine's figures drift between runs.

Usage: bench/dns/compare.py --old OLD/sorvanta --new NEW/sorvanta [--seconds 3] [--runs 3]
       [--old-config KEY=VALUE]... [--new-config KEY=VALUE]...
The same program twice with different settings compares those settings, for example the query
log off and on: --old P --old-config QueryLog=off --new P.
(needs what bench/dns/run.sh installs: dnsperf, unbound, nsd and the EasyList names)"""
import argparse
import os
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as b  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old", required=True, help="the sorvanta program before the change")
    ap.add_argument("--new", required=True, help="the sorvanta program after the change")
    ap.add_argument("--seconds", type=int, default=3, help="length of each dnsperf run")
    ap.add_argument("--runs", type=int, default=3, help="rounds; every figure is their median")
    ap.add_argument("--old-config", action="append", default=[], help="a configuration line for the old program")
    ap.add_argument("--new-config", action="append", default=[], help="a configuration line for the new program")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="svcompare.")
    try:
        blocked, allowed = b.write_inputs(work)
        nsd = b.start_nsd(work, allowed)
        procs = {}
        for name, program, config in (("old", args.old, args.old_config), ("new", args.new, args.new_config)):
            root = f"{work}/{name}"
            os.makedirs(root)
            os.symlink(f"{work}/blocked.txt", f"{root}/blocked.txt")
            procs[name] = b.start_sorvanta(types.SimpleNamespace(sorvanta=program, config=config), root, nsd)
        procs["unbound"] = b.start_unbound(types.SimpleNamespace(threads=os.cpu_count()), work, nsd, blocked)
        for _, (p, port) in procs.items():
            b.wait_answering(port)
            b.wait_answering(port, blocked[0])
            b.dnsperf(port, f"{work}/q-cached", 2)  # fills the caches
        res = {}
        for _ in range(args.runs):
            for mode in b.MODES:
                for name, (p, port) in procs.items():
                    res.setdefault((mode, name), []).append(b.measure(p.pid, port, f"{work}/q-{mode}", args.seconds))
        print(f"{'mode':8} {'server':8} {'qps':>9} {'lost':>6} {'CPU us/q':>9} {'qps/ub':>7} {'CPU/ub':>7}")
        for mode in b.MODES:
            ub = res[(mode, "unbound")]
            for name in procs:
                r = res[(mode, name)]
                print(f"{mode:8} {name:8} {b.median(r, 'qps'):9.0f} {max(x['lost'] for x in r):6.0f} "
                      f"{b.median(r, 'cpu_us'):9.2f} "
                      f"{b.median(r, 'qps') / b.median(ub, 'qps'):7.2f} "
                      f"{b.median(r, 'cpu_us') / b.median(ub, 'cpu_us'):7.2f}")
    finally:
        b.stop_all()


if __name__ == "__main__":
    main()
