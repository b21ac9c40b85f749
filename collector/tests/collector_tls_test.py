#!/usr/bin/env python3
"""The shipped deployment in front of the real collector: Debian's nginx with the site file of
deploy/nginx (its certificate one made for the test, its ports free ones of 127.0.0.1) ends TLS
for a collector started with the options of deploy/systemd's unit. An upload over HTTPS is
acknowledged and kept with the address of the client, which nginx forwards, and the per-address
share of uploads follows that address; a client that reaches the collector itself cannot choose
its address with the header; a session begun through nginx has a Secure cookie and makes changes
with its CSRF token from the service's own origin; plain HTTP is sent to HTTPS.

    collector_tls_test.py COLLECTOR_PROGRAM SOURCE_DIR
"""

import http.client
import os
import re
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collector_service  # noqa: E402
from collector_service import Collector, crash_id, minidump, wait_until  # noqa: E402

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
# The collector's options the test sets itself; the unit's others are kept.
OWN_OPTIONS = {"--listen", "--data", "--token-file", "--reader"}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def replaced(text, old, new, count=1):
    """`text` with `old` replaced by `new`; fails unless `old` is there `count` times, so that a
    change of the shipped file cannot leave the test serving something else."""
    if text.count(old) != count:
        raise AssertionError("the site file holds %r %d times, not %d" % (old, text.count(old),
                                                                          count))
    return text.replace(old, new)


def unit_options(unit):
    """The collector's options in the unit's ExecStart=, less those the test sets itself."""
    with open(unit) as file:
        text = file.read().replace("\\\n", " ")
    command = shlex.split(re.search(r"^ExecStart=(.*)$", text, re.MULTILINE).group(1))[1:]
    options = []
    words = iter(command)
    for word in words:
        if word in OWN_OPTIONS:
            next(words)  # its value
        else:
            options.append(word)
    return options


class Front:
    """nginx serving the shipped site file from `folder`, in front of the collector on
    `upstream`: HTTPS on `port`, plain HTTP on `http_port`."""

    def __init__(self, site, folder, certificate, key, upstream):
        self.port, self.http_port = free_port(), free_port()
        with open(site) as file:
            text = file.read()
        text = replaced(text, "listen 443 ssl http2;", "listen 127.0.0.1:%d ssl http2;" % self.port)
        text = replaced(text, "listen 80;", "listen 127.0.0.1:%d;" % self.http_port)
        text = replaced(text, "listen [::]:443 ssl http2;", "")
        text = replaced(text, "listen [::]:80;", "")
        text = replaced(text, "server_name crashes.example.org;", "server_name 127.0.0.1;", 2)
        text = replaced(text, "/etc/ssl/tiv-collector/fullchain.pem", certificate)
        text = replaced(text, "/etc/ssl/tiv-collector/privkey.pem", key)
        text = replaced(text, "server 127.0.0.1:8642;", "server 127.0.0.1:%d;" % upstream)
        with open(os.path.join(folder, "site.conf"), "w") as file:
            file.write(text)
        temporary = "".join("    %s_temp_path %s;\n" % (kind, os.path.join(folder, kind))
                            for kind in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
        self.error_log = os.path.join(folder, "error.log")
        configuration = os.path.join(folder, "nginx.conf")
        with open(configuration, "w") as file:
            # One process in the foreground, as the user who runs the test.
            file.write("daemon off;\nmaster_process off;\npid %s;\nerror_log %s info;\n"
                       "events { worker_connections 256; }\n"
                       "http {\n    access_log %s;\n%s    include %s;\n}\n" % (
                           os.path.join(folder, "nginx.pid"), self.error_log,
                           os.path.join(folder, "access.log"), temporary,
                           os.path.join(folder, "site.conf")))
        command = ["nginx", "-p", folder, "-c", configuration, "-e", self.error_log]
        checked = subprocess.run(command + ["-t"], capture_output=True, text=True)
        if checked.returncode != 0:
            raise AssertionError("nginx -t refused the site file: " + checked.stderr)
        self.process = subprocess.Popen(command)
        wait_until(self.serving, 30, "nginx listens on 127.0.0.1:%d" % self.port)

    def serving(self):
        if self.process.poll() is not None:
            with open(self.error_log) as file:
                raise AssertionError("nginx ended: " + file.read())
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
            return True
        except OSError:
            return False

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


class TlsFrontTest(unittest.TestCase):
    program = source = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="collector-tls-")
        cls.certificate = os.path.join(cls.folder, "certificate.pem")
        key = os.path.join(cls.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cls.certificate], check=True,
                       capture_output=True)
        options = unit_options(os.path.join(cls.source, "deploy", "systemd",
                                            "tiv-collector.service"))
        cls.server = Collector(cls.program, os.path.join(cls.folder, "data"), "--reader",
                               "/bin/true", *options, "--upload-burst", "3",
                               "--uploads-per-minute", "1")
        try:
            cls.front = Front(os.path.join(cls.source, "deploy", "nginx", "tiv-collector.conf"),
                              cls.folder, cls.certificate, key, cls.server.port)
        except BaseException:
            cls.server.stop()
            raise
        cls.origin = "https://127.0.0.1:%d" % cls.front.port

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()
        cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def https(self, method, path, body=None, headers=None, source="127.0.0.1"):
        """(status, headers, body) of a request to nginx over TLS, from `source`."""
        context = ssl.create_default_context(cafile=self.certificate)
        connection = http.client.HTTPSConnection("127.0.0.1", self.front.port, timeout=60,
                                                 context=context, source_address=(source, 0))
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def direct(self, path, body, headers, source):
        """(status, body) of a POST to the collector itself, from `source`."""
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60,
                                                source_address=(source, 0))
        try:
            connection.request("POST", path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def upload(self, source, dump=minidump(), forged=None):
        body, content_type = collector_service.multipart(dump, {"prod": "Tiv"})
        headers = {"Content-Type": content_type}
        if forged:
            headers["X-Forwarded-For"] = forged
        status, _, answer = self.https("POST", "/submit", body, headers, source)
        return status, crash_id(answer.decode())

    def test_an_upload_over_https_is_kept_with_the_address_of_its_client(self):
        # Past nginx's in-memory buffer for a body: it goes through nginx's file on the way.
        dump = minidump(300000)
        status, report = self.upload("127.0.0.3", dump, forged="203.0.113.9")
        self.assertEqual(status, 200)
        self.assertIsNotNone(report)
        kept = self.server.api("/reports/" + report)
        self.assertEqual((kept["client"], kept["dump_size"]), ("127.0.0.3", len(dump)))
        bearer = {"Authorization": "Bearer " + self.server.token}
        status, _, served = self.https("GET", "/reports/%s/dump" % report, headers=bearer)
        self.assertEqual((status, served == dump), (200, True))

    def test_the_share_of_uploads_is_each_forwarded_clients_own(self):
        self.assertEqual([self.upload("127.0.0.4")[0] for _ in range(4)], [200, 200, 200, 429])
        self.assertEqual(self.upload("127.0.0.5")[0], 200)

    def test_a_client_that_reaches_the_collector_itself_cannot_choose_its_address(self):
        body, content_type = collector_service.multipart(minidump(), {})
        # (the connection's own address, the header it sends, the address kept)
        cases = [("127.0.0.2", "203.0.113.9", "127.0.0.2"),
                 ("127.0.0.6", "127.0.0.1", "127.0.0.6"),
                 # The trusted proxy's peer: its last entry is the one the proxy wrote.
                 ("127.0.0.1", "203.0.113.9, 198.51.100.7", "198.51.100.7")]
        for source, header, kept in cases:
            with self.subTest(source=source, header=header):
                status, answer = self.direct("/submit", body, {
                    "Content-Type": content_type, "X-Forwarded-For": header}, source)
                self.assertEqual(status, 200, answer)
                self.assertEqual(self.server.api("/reports/" + crash_id(answer))["client"], kept)

    def test_a_session_begun_through_nginx_is_secure_and_changes_from_its_own_origin(self):
        status, headers, _ = self.https("POST", "/login", "token=" + self.server.token, FORM,
                                        "127.0.0.7")
        self.assertEqual(status, 303)
        cookie = headers["Set-Cookie"]
        self.assertIn("Secure", [part.strip() for part in cookie.split(";")])
        session = {"Cookie": cookie.split(";")[0]}
        status, _, page = self.https("GET", "/", headers=session)
        self.assertEqual(status, 200)
        csrf = re.search(rb'name="csrf" value="([0-9a-f]+)"', page).group(1).decode()
        status, _, _ = self.https("POST", "/logout", "csrf=" + csrf,
                                  {**FORM, **session, "Origin": self.origin})
        self.assertEqual(status, 303)
        status, headers, _ = self.https("GET", "/", headers=session)
        self.assertEqual((status, headers.get("Location")), (303, "/login"))

    def test_the_cookie_is_secure_only_behind_tls(self):
        for arguments, secure in [((), False), (("--behind-tls",), True)]:
            with self.subTest(arguments=arguments):
                server = Collector(self.program, tempfile.mkdtemp(dir=self.folder), "--reader",
                                   "/bin/true", *arguments)
                try:
                    status, headers, _ = server.request("POST", "/login",
                                                        "token=" + server.token, FORM)
                finally:
                    server.stop()
                self.assertEqual(status, 303)
                attributes = [part.strip() for part in dict(headers)["Set-Cookie"].split(";")]
                self.assertEqual("Secure" in attributes, secure, attributes)

    def test_plain_http_is_sent_to_https_and_nginx_keeps_the_dumps_cap(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.front.http_port, timeout=60)
        connection.request("GET", "/reports")
        response = connection.getresponse()
        self.assertEqual((response.status, response.getheader("Location")),
                         (301, "https://127.0.0.1/reports"))
        connection.close()
        # Refused from the head alone, before any of the body is sent.
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.front.port, timeout=60,
            context=ssl.create_default_context(cafile=self.certificate))
        connection.putrequest("POST", "/submit")
        connection.putheader("Content-Length", str(66 << 20))
        connection.endheaders()
        self.assertEqual(connection.getresponse().status, 413)
        connection.close()


def main():
    TlsFrontTest.program, TlsFrontTest.source = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
