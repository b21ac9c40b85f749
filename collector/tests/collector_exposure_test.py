#!/usr/bin/env python3
"""The real collector against hostile clients, natively, with byte-built dumps: a thousand
connections from one address that hold it silent (before a request or after one), trickle their
head or their body, or stall in the middle of it, delay no upload from another address, and each
is ended by its bound; heads and bodies past their bounds are refused and their connection
closed, the service's memory not growing past its bounds; an answer given in the middle of a body
is the only one; the bounds on connections per address and in all; the listen backlog.

    collector_exposure_test.py COLLECTOR_PROGRAM
"""

import itertools
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from collector_service import (  # noqa: E402
    Collector, SlowClients, allow_open_files, answers, connect, crash_id, exchange, memory,
    minidump, open_sockets, wait_until)

HOSTILE = "127.0.0.2"
HOSTILE_COUNT = 1000
# What a hostile connection may cost the service while it is held: its head's bound and room for
# the connection's own state.
CONNECTION_BYTES = 32 << 10
# What a refused request may leave in the service's memory beyond what its route may take.
FEW_MIB = 4 << 20
LOGIN_BODY_BYTES = 64 << 10
FORM = "application/x-www-form-urlencoded"
# Far past every bound the service keeps on a connection (15 s idle, 10 s for a head or a body).
LIFETIME = 60


def request(method, path, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: collector"]
    lines += ["%s: %s" % field for field in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def sent_on_new(server, sent, source="127.0.0.1", limit=60):
    """exchange() of `sent` on a new connection to `server` from `source`."""
    with connect(server.port, source) as connection:
        return exchange(connection, sent, limit)


def gzip_bomb(size, prefix=b"", suffix=b""):
    """A gzip stream of `prefix`, about `size` bytes' worth of compressed zeros, and `suffix`: one
    deflate block of a MiB of zeros, flushed whole, repeated, so that 2 MB hold 2 GB."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = bytes(1 << 20)
    opening = compressor.compress(prefix) + compressor.flush(zlib.Z_FULL_FLUSH)
    block = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
    closing = compressor.compress(suffix) + compressor.flush()
    count = size // len(block)
    crc = zlib.crc32(prefix)
    for _ in range(count):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(suffix, crc)
    unpacked = len(prefix) + count * len(zeros) + len(suffix)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + opening + block * count + closing +
            struct.pack("<II", crc, unpacked & 0xFFFFFFFF))


def chunked(pieces):
    for piece in pieces:
        yield b"%x\r\n%s\r\n" % (len(piece), piece)
    yield b"0\r\n\r\n"


def fields(count):
    return [("X-Field-%d" % number, "v") for number in range(count)]


def split(data, size=1 << 14):
    return (data[start:start + size] for start in range(0, len(data), size))


class ExposureTest(unittest.TestCase):
    program = None

    @classmethod
    def setUpClass(cls):
        allow_open_files(4 * HOSTILE_COUNT)
        cls.login_bomb = gzip_bomb(2_000_000)
        boundary = b"bomb"
        cls.upload_bomb = gzip_bomb(
            2_000_000, b"--%s\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
            b"filename=\"crash.dmp\"\r\n\r\n" % boundary + minidump(), b"\r\n--%s--\r\n" % boundary)
        cls.upload_type = "multipart/form-data; boundary=bomb"

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="collector-exposure-")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, *arguments):
        data = os.path.join(self.folder, "data%d" % len(self.servers))
        server = Collector(self.program, data, "--reader", "/bin/true", *arguments)
        self.servers.append(server)
        return server

    def uploaded(self, server):
        status, answer = server.submit(minidump(), {"prod": "Tiv"})
        self.assertEqual(status, 200, answer)
        self.assertIsNotNone(crash_id(answer), answer)

    def refused(self, server, sent, status, limit=60):
        """Sends `sent` on a new connection; checks that its one answer is `status`, said to
        close the connection, and that the connection is closed."""
        received, closed = sent_on_new(server, sent, limit=limit)
        found = answers(received)
        self.assertEqual([answer[0] for answer in found], [status], received[:300])
        self.assertEqual(found[0][1].get("connection", "").lower(), "close")
        self.assertTrue(closed, "the connection was left open")

    def peak(self, server):
        return memory(server.process.pid)[1]

    def test_a_thousand_slow_connections_delay_no_upload_and_each_is_ended_by_its_bound(self):
        for shape in SlowClients.SHAPES:
            with self.subTest(shape=shape):
                server = self.start("--max-connections-per-address", str(HOSTILE_COUNT + 24),
                                    "--upload-burst", "1000000")
                pid = server.process.pid
                # Counted before any request: an answered one's socket may linger a moment.
                idle_sockets = open_sockets(pid)
                self.uploaded(server)
                before = self.peak(server)
                clients = SlowClients(server.port, HOSTILE, HOSTILE_COUNT, shape,
                                      lifetime=LIFETIME).start()
                self.addCleanup(clients.stop)
                wait_until(lambda: open_sockets(pid) >= idle_sockets + HOSTILE_COUNT, LIFETIME,
                           "the service holds every slow connection")
                # Answered while every slow connection is still held: the upload waited for none
                # of them to end.
                started = time.monotonic()
                self.uploaded(server)
                answered = time.monotonic() - started
                self.assertEqual((clients.ended, clients.outlived), (0, 0))
                wait_until(lambda: clients.open() == 0, LIFETIME + 30,
                           "every slow connection has ended")
                clients.stop()
                self.assertEqual((clients.ended, clients.outlived), (HOSTILE_COUNT, 0),
                                 "the service left slow connections open past their bounds")
                grown = self.peak(server) - before
                self.assertLess(grown, HOSTILE_COUNT * CONNECTION_BYTES + FEW_MIB)
                wait_until(lambda: open_sockets(pid) == idle_sockets, 30,
                           "the service let go of every slow connection")
                print("%d %s connections: an upload answered in %.3f s, peak memory up %.1f MiB"
                      % (HOSTILE_COUNT, shape, answered, grown / (1 << 20)), file=sys.stderr)

    def test_a_head_past_its_bounds_is_refused_with_431_and_its_connection_closed(self):
        server = self.start()
        close = [("Connection", "close")]
        # Host is a field too: 100 in all.
        within = [("100 fields", request("GET", "/login", close + fields(98))),
                  ("a head of 15 KiB", request("GET", "/login", close + [("X-Long", "v" * 15000)]))]
        for name, sent in within:
            received, _ = sent_on_new(server, sent)
            self.assertEqual([answer[0] for answer in answers(received)], [200], name)
        before = self.peak(server)
        past = [("101 fields", request("GET", "/login", fields(100))),
                ("a head of 17 KiB", request("GET", "/login", [("X-Long", "v" * 17000)])),
                ("40,000 header lines", request("GET", "/login", fields(40000)))]
        for name, sent in past:
            with self.subTest(name):
                self.refused(server, sent, 431)
                grown = self.peak(server) - before
                print("%s: peak memory up %.2f MiB" % (name, grown / (1 << 20)), file=sys.stderr)
                self.assertLess(grown, FEW_MIB)

    def test_a_body_past_its_bound_once_decoded_is_refused_with_413_and_its_connection_closed(self):
        server = self.start("--max-dump-mib", "1")
        self.uploaded(server)
        login = [("Content-Type", FORM)]
        gzipped = [("Content-Encoding", "gzip")]
        by_chunks = [("Transfer-Encoding", "chunked")]
        endless = (b"token=" + b"a" * 16378 for _ in range(4096))  # 64 MiB at most
        # (what, what its route may take, the bytes sent)
        cases = [
            ("a gzip bomb to /login", LOGIN_BODY_BYTES, request(
                "POST", "/login", login + gzipped + [("Content-Length", len(self.login_bomb))],
                self.login_bomb)),
            ("a chunked gzip bomb to /login", LOGIN_BODY_BYTES, itertools.chain(
                [request("POST", "/login", login + gzipped + by_chunks)],
                chunked(split(self.login_bomb)))),
            ("an endless chunked body to /login", LOGIN_BODY_BYTES, itertools.chain(
                [request("POST", "/login", login + by_chunks)], chunked(endless))),
            ("a gzip bomb to /submit", 1 << 20, request(
                "POST", "/submit", [("Content-Type", self.upload_type), *gzipped,
                                    ("Content-Length", len(self.upload_bomb))],
                self.upload_bomb)),
        ]
        for name, bound, sent in cases:
            with self.subTest(name):
                before = self.peak(server)
                self.refused(server, sent, 413)
                grown = self.peak(server) - before
                print("%s: peak memory up %.2f MiB" % (name, grown / (1 << 20)), file=sys.stderr)
                self.assertLess(grown, bound + FEW_MIB)
        listed = server.api("/groups")
        self.assertEqual(sum(group["count"] for group in listed["groups"]) + listed["pending"], 1,
                         "a refused upload was kept")

    def test_an_answer_in_the_middle_of_a_body_is_the_only_one_and_closes_the_connection(self):
        server = self.start()
        smuggled = b"\r\n\r\nGET /api/groups HTTP/1.1\r\nHost: collector\r\n\r\n"
        # One request early in the body, one past the body's bound, where a server that stopped
        # reading would take up again; 70,000 of the 200,000 bytes announced are sent.
        body = b"token=x" + smuggled
        body += b"a" * (LOGIN_BODY_BYTES + 1000 - len(body)) + smuggled
        body += b"a" * (70000 - len(body))
        self.refused(server, request("POST", "/login", [("Content-Type", FORM),
                                                        ("Content-Length", 200000)], body), 413)

    def test_past_the_bounds_on_connections_a_new_one_is_closed_at_once(self):
        ask = request("GET", "/login", [("Connection", "close")])
        # (the service's options, how many connections fill its bound from HOSTILE, whether
        # another address is still served)
        cases = [((), 64, True),
                 (("--max-connections-per-address", "8"), 8, True),
                 (("--max-connections", "8"), 8, False)]
        for arguments, bound, others_served in cases:
            with self.subTest(arguments=arguments):
                server = self.start(*arguments)
                pid = server.process.pid
                idle_sockets = open_sockets(pid)
                holders = SlowClients(server.port, HOSTILE, bound, "idle",
                                      lifetime=LIFETIME).start()
                self.addCleanup(holders.stop)
                wait_until(lambda: open_sockets(pid) == idle_sockets + bound, LIFETIME,
                           "the service holds the connections that fill its bound")
                self.assertEqual(sent_on_new(server, ask, HOSTILE), (b"", True))
                self.assertEqual(holders.ended, 0)
                received, closed = sent_on_new(server, ask, "127.0.0.3")
                if others_served:
                    self.assertEqual([answer[0] for answer in answers(received)], [200])
                else:
                    self.assertEqual((received, closed), (b"", True))
                holders.stop()
                wait_until(lambda: open_sockets(pid) == idle_sockets, 30,
                           "the service let go of the connections")
                received, _ = sent_on_new(server, ask, HOSTILE)
                self.assertEqual([answer[0] for answer in answers(received)], [200])

    def test_the_listen_backlog_is_the_systems_most(self):
        server = self.start()
        listed = subprocess.run(["ss", "-ltnH", "sport = :%d" % server.port], check=True,
                                capture_output=True, text=True).stdout.split()
        with open("/proc/sys/net/core/somaxconn") as file:
            most = int(file.read())
        self.assertEqual(int(listed[2]), most, listed)


def main():
    ExposureTest.program = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
