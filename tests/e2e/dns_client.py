"""A DNS client that the DNS scenarios run inside their network namespace.

    dns_client.py PORT queries   < [hex query, ...]   -> [hex reply or null, ...]
    dns_client.py PORT burst N TIMEOUT                -> {"answered": .., "wrong": [..], "sent": ..}

`queries` sends each query from a socket of its own and waits up to two
seconds for its reply. `burst` sends A queries for h0 .. h<N-1>.portava.test
with distinct IDs from one socket all at once, then sends again those still
unanswered every second (as a resolver does with lost datagrams) until every
query is answered or TIMEOUT seconds have passed; each reply must carry its
query's ID and name and the address 198.18.<i // 250>.<i % 250 + 1>."""
import json
import select
import socket
import struct
import sys
import time


def query(ident, name, qtype=1):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack("!HH", qtype, 1)


def queries(port):
    out = []
    for item in json.load(sys.stdin):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.sendto(bytes.fromhex(item), ("127.0.0.1", port))
            s.settimeout(2)
            try:
                out.append(s.recvfrom(4096)[0].hex())
            except socket.timeout:
                out.append(None)
    json.dump(out, sys.stdout)


def burst(port, count, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind(("127.0.0.1", 0))
    pending = {1000 + i: i for i in range(count)}
    wrong, sent = [], 0
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for ident, i in list(pending.items()):
            s.sendto(query(ident, "h%d.portava.test" % i), ("127.0.0.1", port))
            sent += 1
        round_end = min(deadline, time.monotonic() + 1.0)
        while pending and time.monotonic() < round_end:
            ready, _, _ = select.select([s], [], [], max(0.0, round_end - time.monotonic()))
            if not ready:
                break
            reply = s.recv(4096)
            ident = struct.unpack("!H", reply[:2])[0]
            i = pending.pop(ident, None)
            if i is None:
                continue  # the answer to a query sent twice
            name = query(ident, "h%d.portava.test" % i)[12:]
            expected = bytes([198, 18, i // 250, i % 250 + 1])
            if reply[3] & 0x0F != 0 or reply[12:12 + len(name)] != name or reply[-4:] != expected:
                wrong.append(i)
    json.dump({"answered": count - len(pending), "wrong": wrong, "sent": sent}, sys.stdout)


if __name__ == "__main__":
    port = int(sys.argv[1])
    if sys.argv[2] == "queries":
        queries(port)
    else:
        burst(port, int(sys.argv[3]), float(sys.argv[4]))
