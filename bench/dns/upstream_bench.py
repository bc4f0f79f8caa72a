#!/usr/bin/env python3
"""Upstream transport benchmark: the DNS service (bench_dns_server, answer cache off, so every
query is relayed) against one local upstream reached over plain UDP, DNS over TLS and DNS over
HTTPS (upstream_front, which answers every query at once with a synthetic record; its own HTTPS
speaks HTTP/1.1, so DNS over HTTPS over HTTP/2 goes through nghttpx in front of its plain HTTP). dnsperf drives
the service on loopback (--outstanding queries in flight); for each transport: relayed queries per second, the service's CPU
microseconds per relayed query (/proc/<pid>/stat) and the TLS handshakes (new connections) per
100,000 relayed queries, from both the service's count and the front's. Every figure is the median
of --runs rounds.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import cpu_seconds, free_port, start, stop, stop_all, median, wait_answering, read_line  # noqa: E402


def measure(pid, port, data, seconds, outstanding):
    """dnsperf against the service with `outstanding` queries in flight; qps and CPU per query."""
    c0 = cpu_seconds(pid)
    out = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", data, "-l", str(seconds), "-c", "8",
                          "-q", str(outstanding), "-t", "2"], capture_output=True, text=True, timeout=seconds + 60).stdout
    cpu = cpu_seconds(pid) - c0
    r = {}
    for key, pat in [("completed", r"Queries completed:\s+(\d+)"), ("lost", r"Queries lost:\s+(\d+)"),
                     ("qps", r"Queries per second:\s+([\d.]+)")]:
        m = re.search(pat, out)
        r[key] = float(m.group(1)) if m else 0.0
    r["cpu_us"] = cpu / r["completed"] * 1e6 if r["completed"] else float("nan")
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--front", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--outstanding", type=int, default=50,
                    help="queries dnsperf keeps in flight (the HTTP/1.1 front saturates well below 500)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="sv-upstream-bench-") as work:
        try:
            run(args, work)
        finally:
            stop_all()


def run(args, work):
    cert, key = f"{work}/cert.pem", f"{work}/key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=upstream.test", "-addext",
                    "subjectAltName=DNS:upstream.test,IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    with open(f"{work}/q", "w") as f:
        f.writelines(f"h{i}.allowed.test A\n" for i in range(2000))
    udp, tls, https, http, h2 = free_port(), free_port(), free_port(), free_port(), free_port()
    transports = {
        "udp": f"127.0.0.1:{udp},",
        "tls": f"tls://127.0.0.1:{tls}#upstream.test",
        "https/1.1": f"https://127.0.0.1:{https}/dns-query",
        "https/2": f"https://127.0.0.1:{h2}/dns-query",
    }
    print(f"{'transport':9} {'qps':>9} {'lost':>6} {'cpu us/q':>9} {'handshakes/100k':>16} {'front handshakes':>17}")
    for name, relay in transports.items():
        rounds = []
        for _ in range(args.runs):
            front = start([args.front, "--udp", str(udp), "--tls", str(tls), "--https", str(https), "--http", str(http),
                           "--cert", cert, "--key", key], stdout=subprocess.PIPE, text=True)
            read_line(front, "ready")
            proxy = None
            if name == "https/2":
                proxy = start(["nghttpx", f"--frontend=127.0.0.1,{h2}", f"--backend=127.0.0.1,{http}", "--workers=1",
                               "--no-ocsp", "--log-level=ERROR", f"--pid-file={work}/nghttpx.pid",
                               "--errorlog-file=/dev/null", "--accesslog-file=/dev/null", "--conf=/dev/null",
                               key, cert], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            port = free_port()
            p = start([args.driver, "--port", str(port), "--relay", relay, "--trust", cert, "--cache", "off",
                       "--insight", "off"], stdout=subprocess.PIPE, text=True)
            read_line(p, "ready")
            wait_answering(port)
            r = measure(p.pid, port, f"{work}/q", args.seconds, args.outstanding)
            stop(p)
            out = p.stdout.read()
            relayed = int(out.split("Relayed=")[1].split()[0])
            connections = sum(int(line.split()[-1]) for line in out.splitlines() if line.startswith("upstream "))
            if proxy:
                stop(proxy)
            stop(front)
            fields = front.stdout.read().split()
            front_handshakes = int(fields[1]) if name == "tls" else int(fields[3]) if name == "https/1.1" else 0
            r["per100k"] = connections / relayed * 1e5 if relayed else float("nan")
            r["front"] = front_handshakes
            rounds.append(r)
        print(f"{name:9} {median(rounds, 'qps'):9.0f} {median(rounds, 'lost'):6.0f} {median(rounds, 'cpu_us'):9.1f} "
              f"{median(rounds, 'per100k'):16.2f} {median(rounds, 'front'):17.0f}")


if __name__ == "__main__":
    main()
