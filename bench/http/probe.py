#!/usr/bin/env python3
"""Robustness probe of both HTTP servers (web admin and block server) on loopback.

Runs the real program ("sorvanta debug") on free loopback ports with a tiny fake upstream DNS
server, then, bounded in time:
  slow    600 slow-drip connections and 4 clients each sending up to 64 MB of header bytes
          against each HTTP server at once, while a normal client fetches a page from each every
          100 ms: the normal client's p99 and the program's resident memory growth.
  guess   300 wrong-password requests per second for --guess-seconds, spread over 50 client
          addresses, while a legitimate admin page and a DNS query are timed every 100 ms.
  pipe    50 pipelined requests on one connection to each server: the number of answers.
  rate    (not in the default set; needs wrk) the admin's rate of authenticated pages with wrk at
          4 connections, for comparing two builds of the program.

Attacking connections come from 127.0.0.2 and up, the measuring client from 127.0.0.1, so
the per-client connection bound can tell them apart as it would tell real clients apart.

Usage: bench/http/probe.py --program build/release/bin/sorvanta [--phases pipe,slow,guess,rate]
       [--slow-seconds 20] [--guess-seconds 30] [--rate-seconds 10]
"""
import argparse
import base64
import os
import random
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "probe-password"


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def p99(samples):
    if not samples:
        return float("nan")
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * 0.99))]


class FakeUpstream(threading.Thread):
    """Answers every DNS query at once with an empty NOERROR answer."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def run(self):
        while True:
            data, addr = self.sock.recvfrom(4096)
            if len(data) < 12:
                continue
            flags = struct.unpack(">H", data[2:4])[0] | 0x8080
            self.sock.sendto(data[:2] + struct.pack(">H", flags) + data[4:], addr)


def dns_query(port, name="probe.example"):
    q = struct.pack(">HHHHHH", random.randrange(65536), 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack(">HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    start = time.monotonic()
    try:
        s.sendto(q, ("127.0.0.1", port))
        s.recvfrom(4096)
        return time.monotonic() - start
    except OSError:
        return None
    finally:
        s.close()


def connect(port, source="127.0.0.1", timeout=2.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


class Reader:
    """Reads responses one by one off a connection, keeping what belongs to the next one."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def response(self):
        """One response (head and Content-Length body); its status, or None."""
        while b"\r\n\r\n" not in self.data:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.data += chunk
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(self.data) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.data += chunk
        self.data = self.data[length:]
        return int(head[9:12])


def read_response(s):
    return Reader(s).response()


def timed_get(port, path, auth=None, source="127.0.0.1"):
    """One GET on a fresh connection: (seconds, status) or (seconds, None) on failure."""
    start = time.monotonic()
    headers = f"GET {path} HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n"
    if auth:
        headers += "Authorization: Basic " + base64.b64encode(auth.encode()).decode() + "\r\n"
    try:
        s = connect(port, source, timeout=5)
        s.sendall((headers + "\r\n").encode())
        status = read_response(s)
        s.close()
    except OSError:
        status = None
    return time.monotonic() - start, status


class Program:
    def __init__(self, binary):
        self.root = tempfile.mkdtemp(prefix="sv-probe-")
        data_root = os.path.join(self.root, "ProgramData", "Kalnor", "Sorvanta")
        os.makedirs(data_root)
        self.upstream = FakeUpstream()
        self.upstream.start()
        self.dns = free_port(socket.SOCK_DGRAM)
        self.block = free_port()
        self.admin = free_port()
        closed = free_port()
        with open(os.path.join(data_root, "config.json"), "w") as f:
            f.write(
                f'{{"DnsPort": {self.dns}, "BlockServerListen": "127.0.0.1:{self.block}",'
                f' "HttpListen": "127.0.0.1:{self.admin}", "RelayNameServer": "127.0.0.1",'
                f' "RelayNameServerPort": {self.upstream.port},'
                f' "UpdateIndexURL": "http://127.0.0.1:{closed}/index",'
                f' "UpdateChunkBaseURL": "http://127.0.0.1:{closed}/", "BlocklistSources": "",'
                f' "InitialPassword": "{PASSWORD}", "log-level": "warn"}}\n'
            )
        env = dict(os.environ, SystemDrive=self.root)
        self.proc = subprocess.Popen([binary, "debug"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if timed_get(self.block, "/up.gif")[1] == 200 and timed_get(self.admin, "/assets/javascripts/app.js")[1] == 200:
                break
            time.sleep(0.1)
        else:
            self.stop()
            sys.exit("probe: the program did not come up")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def attacker_sources(count):
    return [f"127.0.{1 + i // 250}.{2 + i % 250}" for i in range(count)]


def slow_phase(prog, seconds):
    stop = threading.Event()
    targets = [prog.admin, prog.block]
    sources = attacker_sources(3)

    def drip():
        # 300 connections per server from three addresses, one byte per second each.
        socks = []
        for i in range(600):
            socks.append([targets[i % 2], sources[i % 3], None, 0])
        while not stop.is_set():
            tick = time.monotonic()
            for entry in socks:
                port, source, s, sent = entry
                try:
                    if s is None:
                        s = connect(port, source, timeout=0.5)
                        s.setblocking(False)
                        entry[2], entry[3] = s, 0
                        sent = 0
                    head = b"GET /slow.gif HTTP/1.1\r\nHost: probe\r\nX-Drip: " + b"a" * 10000
                    s.send(head[sent:sent + 1])
                    entry[3] = sent + 1
                except OSError:
                    if s is not None:
                        s.close()
                    entry[2] = None
            stop.wait(max(0.0, 1.0 - (time.monotonic() - tick)))
        for entry in socks:
            if entry[2] is not None:
                entry[2].close()

    greedy_sent = [0] * 4

    def greedy(index):
        port = targets[index % 2]
        chunk = b"X-Greedy: " + b"g" * 65520 + b"\r\n"
        while not stop.is_set() and greedy_sent[index] < 64 << 20:
            try:
                s = connect(port, "127.0.0.5", timeout=2)
                s.sendall(b"GET / HTTP/1.1\r\nHost: probe\r\n")
                while not stop.is_set() and greedy_sent[index] < 64 << 20:
                    s.sendall(chunk)
                    greedy_sent[index] += len(chunk)
                s.close()
            except OSError:
                time.sleep(0.01)

    base_rss = rss_kib(prog.proc.pid)
    peak_rss = base_rss
    threads = [threading.Thread(target=drip, daemon=True)]
    threads += [threading.Thread(target=greedy, args=(i,), daemon=True) for i in range(4)]
    for t in threads:
        t.start()
    time.sleep(2)  # let the attack settle in
    samples = {"admin": [], "block": []}
    failures = {"admin": 0, "block": 0}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick = time.monotonic()
        for name, port, path, auth in (("admin", prog.admin, "/about", "admin:" + PASSWORD),
                                       ("block", prog.block, "/ads/banner.gif", None)):
            took, status = timed_get(port, path, auth)
            if status == 200:
                samples[name].append(took)
            else:
                failures[name] += 1
        peak_rss = max(peak_rss, rss_kib(prog.proc.pid))
        time.sleep(max(0.0, 0.1 - (time.monotonic() - tick)))
    stop.set()
    for t in threads:
        t.join(10)
    print(f"slow: {seconds}s of 600 drip connections (300 per server, 3 addresses) + 4 greedy header senders"
          f" ({sum(greedy_sent) >> 20} MB sent)")
    for name in ("admin", "block"):
        print(f"  {name:6} page every 100 ms: {len(samples[name])} ok, {failures[name]} failed,"
              f" p99 {p99(samples[name]) * 1000:.1f} ms")
    print(f"  resident memory {base_rss // 1024} MB -> peak {peak_rss // 1024} MB"
          f" (growth {(peak_rss - base_rss) / 1024:.1f} MB)")


def guess_phase(prog, seconds):
    stop = threading.Event()
    sources = attacker_sources(50)
    counts = {}
    lock = threading.Lock()

    def guesser(mine):
        # Open loop: a request every 1/30 s on a connection of its own, whatever the answers do.
        sel = selectors.DefaultSelector()
        per_request = 1.0 / 30.0  # 10 threads x 30 requests/s
        next_send = time.monotonic()
        i = 0

        def finish(sock, outcome):
            sel.unregister(sock)
            sock.close()
            with lock:
                counts[outcome] = counts.get(outcome, 0) + 1

        while not stop.is_set():
            now = time.monotonic()
            while now >= next_send:
                next_send += per_request
                source = mine[i % len(mine)]
                i += 1
                request = ("GET /about HTTP/1.1\r\nHost: probe\r\nConnection: close\r\nAuthorization: Basic " +
                           base64.b64encode(f"admin:wrong{i}".encode()).decode() + "\r\n\r\n").encode()
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.bind((source, 0))
                sock.connect_ex(("127.0.0.1", prog.admin))
                sel.register(sock, selectors.EVENT_WRITE, [request, b"", now])
            for key, _ in sel.select(timeout=max(0.0, next_send - time.monotonic())):
                sock, state = key.fileobj, key.data
                try:
                    if state[0]:
                        state[0] = state[0][sock.send(state[0]):]
                        if not state[0]:
                            sel.modify(sock, selectors.EVENT_READ, state)
                        continue
                    chunk = sock.recv(4096)
                except OSError:
                    finish(sock, "error")
                    continue
                state[1] += chunk
                if len(state[1]) >= 12:
                    finish(sock, int(state[1][9:12]))
                elif not chunk:
                    finish(sock, "closed")
            for key in list(sel.get_map().values()):
                if time.monotonic() - key.data[2] > 10:
                    finish(key.fileobj, "no answer in 10 s")
        for key in list(sel.get_map().values()):
            finish(key.fileobj, "left at the end")

    threads = [threading.Thread(target=guesser, args=(sources[k::10],), daemon=True) for k in range(10)]
    # The administrator logged in before the flood: the check is remembered.
    timed_get(prog.admin, "/about", "admin:" + PASSWORD)
    for t in threads:
        t.start()
    page, dns = [], []
    page_fail = dns_fail = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick = time.monotonic()
        took, status = timed_get(prog.admin, "/about", "admin:" + PASSWORD)
        if status == 200:
            page.append(took)
        else:
            page_fail += 1
        took = dns_query(prog.dns)
        if took is None:
            dns_fail += 1
        else:
            dns.append(took)
        time.sleep(max(0.0, 0.1 - (time.monotonic() - tick)))
    stop.set()
    for t in threads:
        t.join(10)
    total = sum(counts.values())
    print(f"guess: {seconds}s of wrong passwords from 50 addresses: {total} requests ({total / seconds:.0f}/s),"
          f" answers {dict(sorted(counts.items(), key=str))}")
    print(f"  admin page every 100 ms: {len(page)} ok, {page_fail} failed, p99 {p99(page) * 1000:.1f} ms")
    print(f"  DNS query every 100 ms:  {len(dns)} ok, {dns_fail} failed, p99 {p99(dns) * 1000:.1f} ms")


def pipe_phase(prog):
    for name, port, path, auth in (("admin", prog.admin, "/assets/javascripts/app.js", None),
                                   ("block", prog.block, "/ads/banner.gif", None)):
        burst = b"".join(f"GET {path}?n={i} HTTP/1.1\r\nHost: probe\r\n\r\n".encode() for i in range(49))
        burst += f"GET {path} HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n".encode()
        s = connect(port, timeout=10)
        s.sendall(burst)
        answers = 0
        reader = Reader(s)
        while reader.response() == 200:
            answers += 1
        s.close()
        print(f"pipe: {name:6} 50 pipelined requests -> {answers} answers")


def rate_phase(prog, seconds, connections):
    """The admin's page rate with wrk: an authenticated /about, as a browser asks for it."""
    auth = base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency",
                          "-H", f"Authorization: Basic {auth}", f"http://127.0.0.1:{prog.admin}/about"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = next((l.split()[1] for l in out.splitlines() if l.startswith("Requests/sec")), "?")
    tail = next((l.split()[1] for l in out.splitlines() if l.strip().startswith("99%")), "?")
    errors = next((l.strip() for l in out.splitlines() if "Non-2xx" in l or "Socket errors" in l), "")
    print(f"rate: admin GET /about with wrk -c{connections} {seconds}s: {rate} req/s, p99 {tail} {errors}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default="build/release/bin/sorvanta")
    ap.add_argument("--phases", default="slow,guess,pipe")
    ap.add_argument("--slow-seconds", type=int, default=20)
    ap.add_argument("--guess-seconds", type=int, default=30)
    ap.add_argument("--rate-seconds", type=int, default=10)
    args = ap.parse_args()
    prog = Program(args.program)
    try:
        phases = args.phases.split(",")
        if "pipe" in phases:
            pipe_phase(prog)
        if "slow" in phases:
            slow_phase(prog, min(args.slow_seconds, 120))
        if "guess" in phases:
            guess_phase(prog, min(args.guess_seconds, 120))
        if "rate" in phases:
            rate_phase(prog, min(args.rate_seconds, 60), 4)
    finally:
        prog.stop()


if __name__ == "__main__":
    main()
