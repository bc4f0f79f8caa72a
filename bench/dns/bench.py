#!/usr/bin/env python3
"""DNS benchmark: the real `sorvanta debug` program against unbound and dnsmasq, in one run.

All three servers get the same blocklist (names from Debian's EasyList copy) and forward to the
same local upstream: nsd, authoritative for a zone of allowed names. dnsperf drives each server on
loopback with (a) only blocked names, (b) only cached names, (c) a mix, each run both shared (no
pinning) and pinned (the server on CPU 1, dnsperf on CPU 0), every figure the median of --runs
rounds. Each placement starts the servers afresh under `taskset`, as an administrator would run
them on those cores: ours sizes its worker pool to the cores it may use, unbound gets one thread
per core it is given. Then the mix at fixed rates (20,000 and 60,000 queries per second) for the
latency percentiles, and the servers limited to one core against two. CPU time comes from
/proc/<pid>/stat. The benchmark driver (the DNS service alone, with an allocation counter) gives
the heap allocations per blocked and per cached query, and our memory with 1,000,000 names.
"""
import argparse
import glob
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

EASYLIST_GLOB = "/usr/share/mozilla/extensions/*/uBlock0@raymondhill.net/assets/thirdparties/easylist/*.txt"
NAME_RE = re.compile(r"^\|\|((?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,})\^$")
BLOCK_ADDR = "192.0.2.53"
TICKS = os.sysconf("SC_CLK_TCK")
MODES = ("blocked", "cached", "mix")
SERVERS = ("sorvanta", "unbound", "dnsmasq")
ALL_CPUS = f"0-{os.cpu_count() - 1}"
# Where the server and dnsperf run: shared leaves both to the scheduler.
PLACEMENTS = {"shared": (ALL_CPUS, None), "pinned": ("1", "0")}

started = []


def free_port():
    for _ in range(100):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        port = u.getsockname()[1]
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            t.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            u.close()
            t.close()
    raise RuntimeError("no free port")


def start(cmd, cpus=None, **kw):
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    p = subprocess.Popen(cmd, **kw)
    started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def stop_all():
    for p in started:
        stop(p)
    started.clear()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_count(cpus):
    """How many CPUs a taskset list such as "1" or "0-3" names."""
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def read_line(p, prefix):
    for line in p.stdout:
        if line.startswith(prefix):
            return line.split()
    raise RuntimeError(f"the benchmark driver ended before printing {prefix!r}")


def wait_answering(port, name="h0.allowed.test", timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = subprocess.run(["dig", "@127.0.0.1", "-p", str(port), name, "+tries=1", "+time=1", "+short"],
                           capture_output=True, text=True)
        if r.returncode == 0 and r.stdout.strip():
            return
        time.sleep(0.2)
    raise RuntimeError(f"server on port {port} does not answer {name}")


def dnsperf(port, data, seconds, rate=None, verbose=False, cpus=None):
    cmd = ["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", data, "-l", str(seconds), "-c", "8", "-q", "500",
           "-t", "2"]
    if rate:
        cmd += ["-Q", str(rate)]
    if verbose:
        cmd += ["-v"]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    res = {}
    for key, pat in [("sent", r"Queries sent:\s+(\d+)"), ("completed", r"Queries completed:\s+(\d+)"),
                     ("lost", r"Queries lost:\s+(\d+)"), ("qps", r"Queries per second:\s+([\d.]+)")]:
        m = re.search(pat, out)
        res[key] = float(m.group(1)) if m else 0.0
    if verbose:
        # "> NOERROR name A 0.000123" per answered query
        lat = sorted(float(m.group(1)) for m in re.finditer(r"^> \S+ .* ([\d.]+)$", out, re.M))
        for pct in (50, 99, 99.9):
            res[f"p{pct}"] = lat[min(len(lat) - 1, int(len(lat) * pct / 100))] if lat else float("nan")
    return res


def measure(pid, port, data, seconds, rate=None, verbose=False, cpus=None):
    c0, t0 = cpu_seconds(pid), time.time()
    r = dnsperf(port, data, seconds, rate, verbose, cpus)
    cpu = cpu_seconds(pid) - c0
    r["cpu_us"] = cpu / r["completed"] * 1e6 if r["completed"] else float("nan")
    r["cores"] = cpu / (time.time() - t0)  # how many cores' worth of CPU the server used
    return r


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def write_inputs(work):
    names = set()
    for path in glob.glob(EASYLIST_GLOB):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = NAME_RE.match(line.strip())
                if m:
                    names.add(m.group(1))
    blocked = sorted(names)
    if not blocked:
        sys.exit("no EasyList names found; install webext-ublock-origin-firefox")
    with open(f"{work}/blocked.txt", "w") as f:
        f.write("\n".join(blocked) + "\n")
    allowed = [f"h{i}.allowed.test" for i in range(2000)]
    with open(f"{work}/q-blocked", "w") as f:
        f.writelines(f"{n} A\n" for n in blocked[:20000])
    with open(f"{work}/q-cached", "w") as f:
        f.writelines(f"{n} A\n" for n in allowed)
    with open(f"{work}/q-mix", "w") as f:
        for i in range(20000):
            f.write(f"{blocked[i % len(blocked)]} A\n" if i % 2 == 0 else f"{allowed[i % len(allowed)]} A\n")
    return blocked, allowed


def start_nsd(work, allowed):
    port = free_port()
    with open(f"{work}/allowed.test.zone", "w") as f:
        f.write("$TTL 86400\n@ IN SOA ns.allowed.test. admin.allowed.test. 1 3600 600 86400 86400\n@ IN NS ns\n"
                "ns IN A 127.0.0.1\n")
        for i, n in enumerate(allowed):
            f.write(f"{n}. IN A 198.51.{100 + i // 256}.{i % 256}\n")
    with open(f"{work}/nsd.conf", "w") as f:
        f.write(f"""server:
  ip-address: 127.0.0.1@{port}
  port: {port}
  do-ip6: no
  username: ""
  chroot: ""
  zonesdir: "{work}"
  pidfile: "{work}/nsd.pid"
  database: ""
  zonelistfile: "{work}/zone.list"
  xfrdfile: "{work}/xfrd.state"
  logfile: "{work}/nsd.log"
  server-count: 1
  verbosity: 0
remote-control:
  control-enable: no
zone:
  name: allowed.test
  zonefile: allowed.test.zone
""")
    start(["nsd", "-d", "-c", f"{work}/nsd.conf"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_answering(port)
    return port


def start_sorvanta(args, work, nsd_port, cpus=None, local_names=None):
    """The real program in the console run, its data root in `work`, the list as an external file
    (and `local_names`, the text of a localnames.json, when given)."""
    drive = tempfile.mkdtemp(prefix="drive.", dir=work)
    root = f"{drive}/ProgramData/Kalnor/Sorvanta"
    os.makedirs(f"{root}/data/external")
    os.symlink(f"{work}/blocked.txt", f"{root}/data/external/easylist.blk")
    if local_names:
        with open(f"{root}/data/localnames.json", "w") as f:
            f.write(local_names)
    port = free_port()
    with open(f"{root}/config.properties", "w") as f:
        f.write(f"DnsPort={port}\nRelayNameServer=127.0.0.1\nRelayNameServerPort={nsd_port}\n"
                f"HttpListen=127.0.0.1:{free_port()}\nBlockServerListen=127.0.0.1:{free_port()}\n"
                # No update service: the start-up update fails at once and the list stays external.
                "UpdateIndexURL=http://127.0.0.1:9/index\nUpdateChunkBaseURL=http://127.0.0.1:9/\nBlocklistSources=\n"
                "InitialPassword=benchmark-only\nlog-level=warn\n")
        # Further configuration lines of a comparison (compare.py --old-config / --new-config).
        for line in getattr(args, "config", None) or []:
            f.write(line + "\n")
    env = {k: v for k, v in os.environ.items() if k not in ("INVOCATION_ID", "NOTIFY_SOCKET")}
    env["SystemDrive"] = drive
    p = start([args.sorvanta, "debug"], cpus, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL)
    return p, port


def start_unbound(args, work, nsd_port, blocked, cpus=None):
    port = free_port()
    with open(f"{work}/unbound.conf", "w") as f:
        f.write(f"""server:
  interface: 127.0.0.1@{port}
  port: {port}
  do-ip6: no
  username: ""
  chroot: ""
  directory: "{work}"
  pidfile: "{work}/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 0
  do-daemonize: no
  num-threads: {args.threads or cpu_count(cpus or ALL_CPUS)}
  so-reuseport: yes
  do-not-query-localhost: no
  module-config: "iterator"
  qname-minimisation: no
  access-control: 127.0.0.0/8 allow
  local-zone: "test." nodefault
""")
        for n in blocked:
            f.write(f'  local-zone: "{n}." redirect\n  local-data: "{n}. 0 IN A {BLOCK_ADDR}"\n')
        f.write(f"""forward-zone:
  name: "."
  forward-addr: 127.0.0.1@{nsd_port}
""")
    p = start(["unbound", "-d", "-c", f"{work}/unbound.conf"], cpus, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p, port


def start_dnsmasq(work, nsd_port, blocked, cpus=None):
    port = free_port()
    with open(f"{work}/block.hosts", "w") as f:
        f.writelines(f"{BLOCK_ADDR} {n}\n" for n in blocked)
    p = start(["dnsmasq", "-k", "--conf-file=/dev/null", "-p", str(port), "--listen-address=127.0.0.1",
               "--bind-interfaces", "--no-resolv", "--no-hosts", f"--server=127.0.0.1#{nsd_port}",
               f"--addn-hosts={work}/block.hosts", "--cache-size=10000", "--dns-forward-max=5000",
               f"--pid-file={work}/dnsmasq.pid", "--user=root", "--group=root"], cpus,
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p, port


def allocations(args, work, nsd_port, seconds):
    """Heap allocations per blocked and per cached query, from the driver's counter."""
    port = free_port()
    p = start([args.driver, "--port", str(port), "--upstream", f"127.0.0.1:{nsd_port}", "--blocklist",
               f"{work}/blocked.txt", "--threads", str(args.threads or os.cpu_count())], stdout=subprocess.PIPE, text=True)
    read_line(p, "ready")
    dnsperf(port, f"{work}/q-cached", 2)  # fills the cache; the histories fill up to their limit
    dnsperf(port, f"{work}/q-blocked", 2)
    out = {}
    for mode in ("blocked", "cached"):
        p.send_signal(signal.SIGUSR1)
        a0, q0 = (int(x) for x in read_line(p, "allocations")[1::2])
        dnsperf(port, f"{work}/q-{mode}", seconds)
        p.send_signal(signal.SIGUSR1)
        a1, q1 = (int(x) for x in read_line(p, "allocations")[1::2])
        out[mode] = ((a1 - a0) / max(1, q1 - q0), q1 - q0)
    stop(p)
    return out


def memory(args, work, nsd_port, blocked):
    """Resident memory with an empty list against 1,000,000 names (EasyList padded with made-up
    names of about the same length, so the bytes per name stay comparable)."""
    million = blocked + [f"ad{i}.track{i % 97}.com" for i in range(1_000_000 - len(blocked))]
    mean_len = sum(map(len, million)) / len(million)
    with open(f"{work}/million.txt", "w") as f:
        f.write("\n".join(million) + "\n")
    rss = {}
    for label, listfile in (("empty", ""), ("1M", f"{work}/million.txt")):
        cmd = [args.driver, "--port", str(free_port()), "--upstream", f"127.0.0.1:{nsd_port}", "--threads",
               str(args.threads or os.cpu_count())]
        if listfile:
            cmd += ["--blocklist", listfile]
        p = start(cmd, stdout=subprocess.PIPE, text=True)
        loaded = int(read_line(p, "ready")[1])
        time.sleep(0.5)
        rss[label] = (rss_kib(p.pid), loaded)
        stop(p)
    names_loaded = rss["1M"][1]
    per_name = (rss["1M"][0] - rss["empty"][0]) * 1024 / max(1, names_loaded)
    print(f"\nmemory (driver): empty list {rss['empty'][0]} KiB, {names_loaded} names {rss['1M'][0]} KiB "
          f"-> {per_name:.1f} bytes per name, names {mean_len:.1f} characters on average")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvanta", required=True, help="the sorvanta program")
    ap.add_argument("--driver", required=True, help="bench_dns_server (allocations, memory)")
    ap.add_argument("--seconds", type=int, default=10, help="length of each dnsperf run")
    ap.add_argument("--runs", type=int, default=3, help="rounds; every figure is their median")
    ap.add_argument("--threads", type=int, default=0,
                    help="unbound's threads (default: one per core it is given) and the driver's")
    ap.add_argument("--no-memory", action="store_true", help="skip the 1,000,000-name memory run")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="svdnsbench.")
    try:
        run(args, work)
    finally:
        stop_all()


def start_servers(args, work, nsd_port, blocked, cpus, names=SERVERS):
    """The servers started under `taskset -c cpus`, answering, their caches filled."""
    starters = {
        "sorvanta": lambda: start_sorvanta(args, work, nsd_port, cpus),
        "unbound": lambda: start_unbound(args, work, nsd_port, blocked, cpus),
        "dnsmasq": lambda: start_dnsmasq(work, nsd_port, blocked, cpus),
    }
    procs = {name: starters[name]() for name in names}
    for name, (p, port) in procs.items():
        wait_answering(port)
        wait_answering(port, blocked[0])
        dnsperf(port, f"{work}/q-cached", 2)  # fills the caches
    return procs


def stop_servers(procs):
    for p, _ in procs.values():
        stop(p)


def run(args, work):
    blocked, allowed = write_inputs(work)
    nsd_port = start_nsd(work, allowed)

    S = args.seconds
    print(f"blocklist: {len(blocked)} EasyList names; {len(allowed)} allowed names; {S} s per dnsperf run; "
          f"medians of {args.runs} rounds; {os.cpu_count()} CPUs")
    res = {}
    for placement, (server_cpus, perf_cpus) in PLACEMENTS.items():
        procs = start_servers(args, work, nsd_port, blocked, server_cpus)
        for _ in range(args.runs):
            for mode in MODES:
                for name, (p, port) in procs.items():
                    r = measure(p.pid, port, f"{work}/q-{mode}", S, cpus=perf_cpus)
                    res.setdefault((placement, mode, name), []).append(r)
        if placement != "shared":
            stop_servers(procs)
        else:
            servers = {name: (p.pid, port) for name, (p, port) in procs.items()}
            shared = procs

    print("\nfull load (pinned: the server on CPU 1, dnsperf on CPU 0; ratios against unbound)")
    print(f"{'placement':9} {'mode':8} {'server':9} {'qps':>9} {'lost':>6} {'CPU us/q':>9} {'cores':>6} "
          f"{'qps/ub':>7} {'CPU/ub':>7}")
    for placement in PLACEMENTS:
        for mode in MODES:
            ub = res[(placement, mode, "unbound")]
            for name in SERVERS:
                runs = res[(placement, mode, name)]
                print(f"{placement:9} {mode:8} {name:9} {median(runs, 'qps'):9.0f} {median(runs, 'lost'):6.0f} "
                      f"{median(runs, 'cpu_us'):9.2f} {median(runs, 'cores'):6.2f} "
                      f"{median(runs, 'qps') / median(ub, 'qps'):7.2f} "
                      f"{median(runs, 'cpu_us') / median(ub, 'cpu_us'):7.2f}")

    print("\nfixed rate, mix, shared (ms; medians of the runs' percentiles)")
    print(f"{'rate':>6} {'server':9} {'p50':>7} {'p99':>7} {'p99.9':>7} {'lost':>6} {'CPU us/q':>9}")
    for rate in (20000, 60000):
        fixed = {}
        for _ in range(args.runs):
            for name, (pid, port) in servers.items():
                fixed.setdefault(name, []).append(measure(pid, port, f"{work}/q-mix", S, rate=rate, verbose=True))
        for name in SERVERS:
            runs = fixed[name]
            print(f"{rate:6d} {name:9} {median(runs, 'p50') * 1e3:7.3f} {median(runs, 'p99') * 1e3:7.3f} "
                  f"{median(runs, 'p99.9') * 1e3:7.3f} {median(runs, 'lost'):6.0f} {median(runs, 'cpu_us'):9.2f}")

    print("\none core against two: the server started on CPU 1 alone, then on both (mix, full load, "
          "dnsperf unpinned)")
    print(f"{'server':9} {'qps 1 core':>11} {'qps 2 cores':>12} {'gain':>6} {'cores used':>11}")
    one_core = start_servers(args, work, nsd_port, blocked, "1", ("sorvanta", "unbound"))
    for name in ("sorvanta", "unbound"):
        by = {}
        for _ in range(args.runs):
            for cpus, procs in (("1", one_core), (ALL_CPUS, shared)):
                p, port = procs[name]
                by.setdefault(cpus, []).append(measure(p.pid, port, f"{work}/q-mix", S))
        one, two = by["1"], by[ALL_CPUS]
        print(f"{name:9} {median(one, 'qps'):11.0f} {median(two, 'qps'):12.0f} "
              f"{median(two, 'qps') / median(one, 'qps'):6.2f} {median(two, 'cores'):11.2f}")
    stop_servers(one_core)

    stop_servers(shared)
    alloc = allocations(args, work, nsd_port, S)
    print("\nheap allocations per query (driver, all threads, after the histories filled up):")
    for mode, (per, n) in alloc.items():
        print(f"  {mode:8} {per:.4f} over {n} queries")

    if not args.no_memory:
        memory(args, work, nsd_port, blocked)


if __name__ == "__main__":
    main()
