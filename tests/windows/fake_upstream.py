#!/usr/bin/env python3
"""A stand-in upstream name server on loopback: answers every A question with 192.0.2.7 (TTL 60)
and every other type with an empty NOERROR answer, over plain UDP, DNS over TLS (RFC 7858) and
DNS over HTTPS (RFC 8484, POST on /dns-query, HTTP/1.1 with keep-alive), each on the ports given.
Every new TLS connection is written to the events file as "tls" or "https", so a test can count
handshakes. Over HTTPS, the first query for drop-once.* ends its connection without an answer. Stops after --limit seconds.
Usage: fake_upstream.py [--udp PORT] [--tls PORT] [--https PORT] [--cert PEM --key PEM]
                        [--events FILE] [--limit SECONDS]"""
import argparse
import http.server
import socket
import socketserver
import ssl
import struct
import threading
import time


def answer(query):
    """The answer to a wire query, or None for one that is not a single-question query."""
    if len(query) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1:
        return None
    # The question: labels up to the zero byte, then type and class.
    at = 12
    while at < len(query) and query[at] != 0:
        at += query[at] + 1
    if at + 5 > len(query):
        return None
    question = query[12:at + 5]
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    rd = flags & 0x0100
    answers = b""
    ancount = 0
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 7])
        ancount = 1
    header = struct.pack("!HHHHHH", qid, 0x8080 | rd, 1, ancount, 0, 0)
    return header + question + answers


events_lock = threading.Lock()


def event(path, what):
    if not path:
        return
    with events_lock, open(path, "a") as f:
        f.write(what + "\n")


def serve_udp(port, end):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(1.0)
    while time.monotonic() < end:
        try:
            query, peer = sock.recvfrom(4096)
        except socket.timeout:
            continue
        out = answer(query)
        if out:
            sock.sendto(out, peer)


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Threaded(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def tls_server(port, context, events):
    class Dot(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                conn = context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                return  # a client that refused the certificate
            event(events, "tls")
            try:
                while True:
                    length = read_exactly(conn, 2)
                    if not length:
                        return
                    query = read_exactly(conn, struct.unpack("!H", length)[0])
                    out = answer(query or b"")
                    if out:
                        conn.sendall(struct.pack("!H", len(out)) + out)
            except (ssl.SSLError, OSError):
                return

    return Threaded(("127.0.0.1", port), Dot)


def https_server(port, context, events):
    dropped = set()

    class Doh(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            try:
                self.connection.do_handshake()
                self.handshaken = True
                event(events, "https")
            except (ssl.SSLError, OSError):
                self.handshaken = False  # a client that refused the certificate

        def handle(self):
            if self.handshaken:
                try:
                    super().handle()
                except (ssl.SSLError, OSError):
                    pass  # a client that refused the certificate after the request head

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if b"\x09drop-once" in body and body not in dropped:
                dropped.add(body)
                self.close_connection = True  # no answer: the connection just ends
                return
            out = answer(body) if self.path == "/dns-query" else None
            if self.headers.get("Content-Type") != "application/dns-message" or out is None:
                self.send_response(415 if self.path == "/dns-query" else 404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        allow_reuse_address = True
        request_queue_size = 64

        def get_request(self):
            sock, peer = super().get_request()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock, peer

    server = Server(("127.0.0.1", port), Doh)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--udp", type=int)
    p.add_argument("--tls", type=int)
    p.add_argument("--https", type=int)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--events")
    p.add_argument("--tls12", action="store_true", help="offer TLS 1.2 at most")
    p.add_argument("--limit", type=float, default=900)
    a = p.parse_args()
    end = time.monotonic() + a.limit
    servers = []
    if a.tls or a.https:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)
        if a.tls12:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        if a.tls:
            servers.append(tls_server(a.tls, context, a.events))
        if a.https:
            servers.append(https_server(a.https, context, a.events))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    if a.udp:
        serve_udp(a.udp, end)
    else:
        while time.monotonic() < end:
            time.sleep(1)


if __name__ == "__main__":
    main()
