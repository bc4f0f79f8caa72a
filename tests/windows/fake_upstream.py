#!/usr/bin/env python3
"""A stand-in upstream name server on loopback: answers every A question over UDP with
192.0.2.7 (TTL 60) and every other type with an empty NOERROR answer. Stops after `limit` seconds.
Usage: fake_upstream.py <port> [limit]"""
import socket
import struct
import sys
import time

port = int(sys.argv[1])
limit = float(sys.argv[2]) if len(sys.argv) > 2 else 900
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", port))
sock.settimeout(1.0)
end = time.monotonic() + limit
while time.monotonic() < end:
    try:
        query, peer = sock.recvfrom(4096)
    except socket.timeout:
        continue
    if len(query) < 12:
        continue
    qid, flags, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1:
        continue
    # The question: labels up to the zero byte, then type and class.
    at = 12
    while at < len(query) and query[at] != 0:
        at += query[at] + 1
    question = query[12:at + 5]
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    rd = flags & 0x0100
    answers = b""
    ancount = 0
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 7])
        ancount = 1
    header = struct.pack("!HHHHHH", qid, 0x8080 | rd, 1, ancount, 0, 0)
    sock.sendto(header + question + answers, peer)
