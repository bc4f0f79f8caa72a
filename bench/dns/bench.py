#!/usr/bin/env python3
"""DNS benchmark: Sorvanta's DNS service against unbound and dnsmasq, measured in one run.

All three servers get the same blocklist (names from Debian's EasyList copy) and forward to the
same local upstream: nsd, authoritative for a zone of allowed names. dnsperf drives each server
on loopback with (a) only blocked names, (b) only cached names, (c) a mix, then at a fixed
20,000 queries per second for the latency percentiles. CPU time comes from /proc/<pid>/stat.
"sorvanta-0" is our server without the dashboard's per-minute series and top lists, to show
what that counting costs in the same run.
Finally our resident memory with a 1,000,000-name blocklist is compared with an empty one.
"""
import argparse
import glob
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

EASYLIST_GLOB = "/usr/share/mozilla/extensions/*/uBlock0@raymondhill.net/assets/thirdparties/easylist/*.txt"
NAME_RE = re.compile(r"^\|\|((?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,})\^$")
BLOCK_ADDR = "192.0.2.53"
TICKS = os.sysconf("SC_CLK_TCK")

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


def start(cmd, **kw):
    p = subprocess.Popen(cmd, **kw)
    started.append(p)
    return p


def stop_all():
    for p in started:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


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


def read_ready(p):
    """Waits for the driver's "ready <names>" line; returns the number of names loaded."""
    for line in p.stdout:
        if line.startswith("ready"):
            return int(line.split()[1])
    raise RuntimeError("the benchmark driver ended before it was ready")


def wait_answering(port, name="h0.allowed.test", timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = subprocess.run(["dig", "@127.0.0.1", "-p", str(port), name, "+tries=1", "+time=1", "+short"],
                           capture_output=True, text=True)
        if r.returncode == 0 and r.stdout.strip():
            return
        time.sleep(0.2)
    raise RuntimeError(f"server on port {port} does not answer")


def dnsperf(port, data, seconds, rate=None, verbose=False):
    cmd = ["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", data, "-l", str(seconds), "-c", "8", "-q", "500",
           "-t", "2"]
    if rate:
        cmd += ["-Q", str(rate)]
    if verbose:
        cmd += ["-v"]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    res = {}
    for key, pat in [("sent", r"Queries sent:\s+(\d+)"), ("completed", r"Queries completed:\s+(\d+)"),
                     ("lost", r"Queries lost:\s+(\d+)"), ("qps", r"Queries per second:\s+([\d.]+)"),
                     ("avg", r"Average Latency \(s\):\s+([\d.]+)")]:
        m = re.search(pat, out)
        res[key] = float(m.group(1)) if m else 0.0
    if verbose:
        # "> NOERROR name A 0.000123" per answered query
        lat = sorted(float(m.group(1)) for m in re.finditer(r"^> \S+ .* ([\d.]+)$", out, re.M))
        for pct in (50, 90, 99, 99.9):
            res[f"p{pct}"] = lat[min(len(lat) - 1, int(len(lat) * pct / 100))] if lat else 0.0
    return res


def measure(name, pid, port, data, seconds, rate=None, verbose=False):
    c0 = cpu_seconds(pid)
    r = dnsperf(port, data, seconds, rate, verbose)
    r["cpu_us"] = (cpu_seconds(pid) - c0) / r["completed"] * 1e6 if r["completed"] else float("nan")
    r["server"] = name
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="bench_dns_server binary")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="svdnsbench.")
    try:
        run(args, work)
    finally:
        stop_all()


def run(args, work):
    # Blocklist from EasyList: "||name^" lines.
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

    # Query files.
    with open(f"{work}/q-blocked", "w") as f:
        f.writelines(f"{n} A\n" for n in blocked[:20000])
    with open(f"{work}/q-cached", "w") as f:
        f.writelines(f"{n} A\n" for n in allowed)
    with open(f"{work}/q-mix", "w") as f:
        for i in range(20000):
            f.write(f"{blocked[i % len(blocked)]} A\n" if i % 2 == 0 else f"{allowed[i % len(allowed)]} A\n")

    # Upstream: nsd with the allowed zone.
    nsd_port = free_port()
    with open(f"{work}/allowed.test.zone", "w") as f:
        f.write("$TTL 86400\n@ IN SOA ns.allowed.test. admin.allowed.test. 1 3600 600 86400 86400\n@ IN NS ns\n"
                "ns IN A 127.0.0.1\n")
        for i, n in enumerate(allowed):
            f.write(f"{n}. IN A 198.51.{100 + i // 256}.{i % 256}\n")
    with open(f"{work}/nsd.conf", "w") as f:
        f.write(f"""server:
  ip-address: 127.0.0.1@{nsd_port}
  port: {nsd_port}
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
    wait_answering(nsd_port)

    servers = []

    # Sorvanta.
    port = free_port()
    ours = start([args.server, "--port", str(port), "--upstream", f"127.0.0.1:{nsd_port}", "--blocklist",
                  f"{work}/blocked.txt", "--threads", str(args.threads)], stdout=subprocess.PIPE, text=True)
    read_ready(ours)
    servers.append(("sorvanta", ours.pid, port))
    port = free_port()
    plain = start([args.server, "--port", str(port), "--upstream", f"127.0.0.1:{nsd_port}", "--blocklist",
                   f"{work}/blocked.txt", "--threads", str(args.threads), "--insight", "off"],
                  stdout=subprocess.PIPE, text=True)
    read_ready(plain)
    servers.append(("sorvanta-0", plain.pid, port))

    # unbound: the same names answered locally with an address, everything else forwarded.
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
  num-threads: {args.threads}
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
    ub = start(["unbound", "-d", "-c", f"{work}/unbound.conf"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    servers.append(("unbound", ub.pid, port))

    # dnsmasq: the same names from a hosts file, everything else forwarded.
    port = free_port()
    with open(f"{work}/block.hosts", "w") as f:
        f.writelines(f"{BLOCK_ADDR} {n}\n" for n in blocked)
    dm = start(["dnsmasq", "-k", "--conf-file=/dev/null", "-p", str(port), "--listen-address=127.0.0.1",
                "--bind-interfaces", "--no-resolv", "--no-hosts", f"--server=127.0.0.1#{nsd_port}",
                f"--addn-hosts={work}/block.hosts", "--cache-size=10000", "--dns-forward-max=5000",
                f"--pid-file={work}/dnsmasq.pid", "--user=root", "--group=root"],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    servers.append(("dnsmasq", dm.pid, port))

    for name, pid, port in servers:
        wait_answering(port)
        dnsperf(port, f"{work}/q-cached", 2)  # fills the caches

    print(f"blocklist: {len(blocked)} EasyList names; {len(allowed)} allowed names; {args.seconds} s per run; "
          f"server threads: {args.threads}")
    print(f"{'scenario':8} {'server':9} {'qps':>9} {'lost':>6} {'avg ms':>7} {'CPU us/q':>9}")
    results = {}
    for scenario in ("blocked", "cached", "mix"):
        for name, pid, port in servers:
            r = measure(name, pid, port, f"{work}/q-{scenario}", args.seconds)
            results[(scenario, name)] = r
            print(f"{scenario:8} {name:9} {r['qps']:9.0f} {int(r['lost']):6d} {r['avg'] * 1e3:7.3f} {r['cpu_us']:9.2f}")
    print("\nfixed 20,000 qps, mix:")
    print(f"{'server':9} {'p50 ms':>7} {'p90 ms':>7} {'p99 ms':>7} {'p99.9':>7} {'lost':>6} {'CPU us/q':>9}")
    for name, pid, port in servers:
        r = measure(name, pid, port, f"{work}/q-mix", args.seconds, rate=20000, verbose=True)
        results[("fixed", name)] = r
        print(f"{name:9} {r['p50'] * 1e3:7.3f} {r['p90'] * 1e3:7.3f} {r['p99'] * 1e3:7.3f} {r['p99.9'] * 1e3:7.3f} "
              f"{int(r['lost']):6d} {r['cpu_us']:9.2f}")

    print("\nratios against unbound (targets: CPU <= 0.5x, qps >= 1.2x):")
    for scenario in ("blocked", "cached", "mix"):
        o, u = results[(scenario, "sorvanta")], results[(scenario, "unbound")]
        print(f"  {scenario:8} CPU/query {o['cpu_us'] / u['cpu_us']:.2f}x   qps {o['qps'] / u['qps']:.2f}x")
    print(f"  p99 at 20k qps: {results[('fixed', 'sorvanta')]['p99'] * 1e3:.3f} ms vs "
          f"{results[('fixed', 'unbound')]['p99'] * 1e3:.3f} ms")
    print("\ncost of the dashboard's counting (sorvanta against sorvanta-0, CPU per query):")
    for scenario in ("blocked", "cached", "mix"):
        o, z = results[(scenario, "sorvanta")], results[(scenario, "sorvanta-0")]
        print(f"  {scenario:8} {o['cpu_us']:.2f} us vs {z['cpu_us']:.2f} us ({(o['cpu_us'] / z['cpu_us'] - 1) * 100:+.1f}%)")

    # Memory: empty list against 1,000,000 names (EasyList padded with made-up names of about
    # the same length, so the bytes per name stay comparable).
    stop_all()
    started.clear()
    million = blocked + [f"ad{i}.track{i % 97}.com" for i in range(1_000_000 - len(blocked))]
    mean_len = sum(map(len, million)) / len(million)
    with open(f"{work}/million.txt", "w") as f:
        f.write("\n".join(million) + "\n")
    rss = {}
    for label, listfile in (("empty", ""), ("1M", f"{work}/million.txt")):
        port = free_port()
        cmd = [args.server, "--port", str(port), "--upstream", f"127.0.0.1:{nsd_port}", "--threads",
               str(args.threads)]
        if listfile:
            cmd += ["--blocklist", listfile]
        p = start(cmd, stdout=subprocess.PIPE, text=True)
        loaded = read_ready(p)
        time.sleep(0.5)
        rss[label] = (rss_kib(p.pid), loaded)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)
    names_loaded = rss["1M"][1]
    per_name = (rss["1M"][0] - rss["empty"][0]) * 1024 / max(1, names_loaded)
    print(f"\nmemory: empty list {rss['empty'][0]} KiB, {names_loaded} names {rss['1M'][0]} KiB "
          f"-> {per_name:.1f} bytes per name, names {mean_len:.1f} characters on average (target <= 40)")


if __name__ == "__main__":
    main()
