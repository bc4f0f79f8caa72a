#!/usr/bin/env python3
"""Local names and the query path: the real `sorvanta debug` without local names and with 10,000
local records (9,000 A, 1,000 AAAA, under the local zone home.arpa, each A and AAAA also
answering its PTR), in one run. Each round starts both in turn, with the blocklist, nsd upstream
and query files of bench.py, and has dnsperf send blocked names, cached names and (with the
records) local names; every figure is the median of --runs rounds, and the two variants alternate
within a round so a change of the shared machine's load hits both. With --instructions, callgrind
then counts the instructions per blocked, cached and local query of the program with the
records (and per blocked and cached query without them), as bench/dns/instructions.py does.

Usage: bench/dns/local_names.py --sorvanta build/release/bin/sorvanta [--seconds 5] [--runs 3]
                                [--instructions] [--rate 4000]
Needs what bench/dns/run.sh installs (dnsperf, nsd, the EasyList copy), and valgrind for
--instructions.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import instructions  # noqa: E402

RECORDS = 10_000


def local_names_file():
    records = []
    for i in range(RECORDS):
        name = f"host{i}.site{i % 50}.home.arpa"
        if i % 10 == 9:
            records.append({"name": name, "type": "AAAA", "ttl": 300, "data": f"fd00::{i:x}"})
        else:
            records.append({"name": name, "type": "A", "ttl": 300,
                            "data": f"10.{i // 65536}.{i // 256 % 256}.{i % 256}"})
    doc = {"format": "sorvanta local names 1", "publishPtr": True, "answerPrivateReverse": False,
           "zones": ["home.arpa"], "forwarders": [], "records": records}
    return json.dumps(doc, indent=1)


def write_local_queries(work):
    with open(f"{work}/q-local", "w") as f:
        f.writelines(f"host{i}.site{i % 50}.home.arpa A\n" for i in range(0, RECORDS, 5) if i % 10 != 9)


def throughput(args, work, nsd_port, local):
    variants = {"without": None, "with 10,000": local}
    runs = {v: {m: [] for m in ("blocked", "cached", "local")} for v in variants}
    for r in range(args.runs):
        for variant, text in variants.items():
            p, port = bench.start_sorvanta(args, work, nsd_port, local_names=text)
            bench.wait_answering(port)
            bench.dnsperf(port, f"{work}/q-cached", 2)  # every allowed name cached, the histories full
            modes = ("blocked", "cached", "local") if text else ("blocked", "cached")
            for mode in modes:
                res = bench.measure(p.pid, port, f"{work}/q-{mode}", args.seconds)
                runs[variant][mode].append(res)
                print(f"round {r + 1} {variant:12} {mode:8} {res['qps']:9.0f} q/s {res['cpu_us']:6.1f} us CPU/query "
                      f"{res['lost']:5.0f} lost", flush=True)
            bench.stop(p)
    print("\nmedians")
    med = {}
    for variant in variants:
        for mode, rs in runs[variant].items():
            if not rs:
                continue
            med[(variant, mode)] = (statistics.median(x["qps"] for x in rs), statistics.median(x["cpu_us"] for x in rs))
            print(f"{variant:12} {mode:8} {med[(variant, mode)][0]:9.0f} q/s {med[(variant, mode)][1]:6.1f} us CPU/query")
    for mode in ("blocked", "cached"):
        ratio = med[("with 10,000", mode)][0] / med[("without", mode)][0]
        print(f"{mode} q/s with 10,000 records / without: {ratio:.3f}")
    print(f"local q/s / blocked q/s (with the records): "
          f"{med[('with 10,000', 'local')][0] / med[('with 10,000', 'blocked')][0]:.3f}; CPU per local / per blocked "
          f"query: {med[('with 10,000', 'local')][1] / med[('with 10,000', 'blocked')][1]:.3f}")


def count_instructions(args, work, nsd_port, local):
    for variant, text, modes in (("without", None, ("blocked", "cached")),
                                 ("with 10,000", local, ("blocked", "cached", "local"))):
        wrapper, out = instructions.under_callgrind(work, f"sorvanta-{len(modes)}", args.sorvanta)
        p, port = bench.start_sorvanta(types.SimpleNamespace(sorvanta=wrapper), work, nsd_port, local_names=text)
        instructions.MODES = modes
        print(f"instructions, {variant} local records:", flush=True)
        instructions.count("sorvanta", p, port, out, work, args)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sorvanta", required=True)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--instructions", action="store_true")
    ap.add_argument("--rate", type=int, default=4000, help="queries per second sent under callgrind")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="svlocalbench.")
    try:
        blocked, allowed = bench.write_inputs(work)
        write_local_queries(work)
        nsd_port = bench.start_nsd(work, allowed)
        local = local_names_file()
        throughput(args, work, nsd_port, local)
        if args.instructions:
            count_instructions(args, work, nsd_port, local)
    finally:
        bench.stop_all()


if __name__ == "__main__":
    main()
