#!/usr/bin/env python3
"""Relayed queries per second of the Windows program under Wine, over plain UDP, DNS over TLS and
DNS over HTTPS (WinHTTP; HTTP/1.1, the only version Wine's WinHTTP speaks), against one local
upstream (bench/dns/upstream_front, which answers every query at once). Every query asks for a
new name, so none is answered from the cache. For each transport: queries per second, lost
queries, CPU microseconds per relayed query of the program and of its wineserver together, and
the TLS handshakes the front saw. Run through bench/windows/upstream_run.sh.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dns"))
from bench import cpu_seconds, free_port, read_line, start, stop, stop_all, wait_answering  # noqa: E402

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--front", required=True)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--outstanding", type=int, default=20)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="sv-wine-upstream-bench-") as work:
        try:
            run(args, work)
        finally:
            stop_all()


def run(args, work):
    env = dict(os.environ, WINEPREFIX=f"{work}/prefix", WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    subprocess.run([WINE, "wineboot", "-i"], env=env, capture_output=True, timeout=300, check=True)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=120)
    # A wineserver of our own for the whole run, so its CPU can be counted.
    server = start([WINESERVER, "-f", "-p"], env=env)
    time.sleep(1)
    cert, key = f"{work}/cert.pem", f"{work}/key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=upstream.test", "-addext",
                    "subjectAltName=DNS:upstream.test,IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    root = f"{work}/prefix/drive_c/ProgramData/Kalnor/Sorvanta"
    os.makedirs(root, exist_ok=True)
    shutil.copy(cert, f"{root}/trust.pem")
    shutil.copy(args.exe, f"{work}/sorvanta.exe")
    with open(f"{work}/q", "w") as f:
        f.writelines(f"n{i}.wine.test A\n" for i in range(200000))
    udp, tls, https = free_port(), free_port(), free_port()
    transports = {
        "udp": ("127.0.0.1", f"RelayNameServerPort={udp}\n"),
        "tls": (f"tls://127.0.0.1:{tls}#upstream.test", ""),
        "https/1.1": (f"https://127.0.0.1:{https}/dns-query", ""),
    }
    print(f"{'transport':9} {'qps':>7} {'lost':>6} {'cpu us/q':>9} {'front handshakes':>17}")
    for name, (relay, extra) in transports.items():
        front = start([args.front, "--udp", str(udp), "--tls", str(tls), "--https", str(https), "--cert", cert,
                       "--key", key], stdout=subprocess.PIPE, text=True)
        read_line(front, "ready")
        port = free_port()
        with open(f"{root}/config.properties", "w") as f:
            f.write(f"DnsPort={port}\nBlockServerListen=127.0.0.1:{free_port()}\nHttpListen=127.0.0.1:{free_port()}\n"
                    f"RelayNameServer={relay}\n{extra}RelayTrustFile=C:/ProgramData/Kalnor/Sorvanta/trust.pem\n"
                    "InitialPassword=bench\nBlocklistSources=\n")
        p = start([WINE, f"{work}/sorvanta.exe", "debug"], env=env, stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
        wait_answering(port, "warm.wine.test", timeout=240)
        c0 = cpu_seconds(p.pid) + cpu_seconds(server.pid)
        out = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", f"{work}/q", "-l",
                              str(args.seconds), "-c", "4", "-q", str(args.outstanding), "-t", "2"],
                             capture_output=True, text=True, timeout=args.seconds + 60).stdout
        cpu = cpu_seconds(p.pid) + cpu_seconds(server.pid) - c0
        p.send_signal(2)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            stop(p)
        stop(front)
        fields = front.stdout.read().split()
        handshakes = int(fields[1]) if name == "tls" else int(fields[3]) if name.startswith("https") else 0
        r = {}
        for k, pat in [("completed", r"Queries completed:\s+(\d+)"), ("lost", r"Queries lost:\s+(\d+)"),
                       ("qps", r"Queries per second:\s+([\d.]+)")]:
            m = re.search(pat, out)
            r[k] = float(m.group(1)) if m else 0.0
        cpu_us = cpu / r["completed"] * 1e6 if r["completed"] else float("nan")
        print(f"{name:9} {r['qps']:7.0f} {r['lost']:6.0f} {cpu_us:9.0f} {handshakes:17d}", flush=True)
    stop(server)


if __name__ == "__main__":
    main()
