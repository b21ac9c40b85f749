"""The real collector, started for a test or a benchmark: built natively (as scripts/collector
builds it), serving on an ephemeral port of 127.0.0.1 with a data folder of its own, and the small
HTTP client its callers share (standard library only)."""

import gzip
import http.client
import json
import os
import re
import select
import signal
import subprocess
import time
import urllib.parse
import uuid
import zipfile

START_LIMIT_SECONDS = 30


def build(source):
    """Builds the collector and the report program it runs; returns the collector's path."""
    native = os.path.join(source, "build", "native")
    if not os.path.exists(os.path.join(native, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", "native"], cwd=source, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "native", "--target", "collector"],
                   cwd=source, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(native, "collector", "collector")


class Collector:
    """One collector process. `wrapper` runs before the program (a namespace, say)."""

    def __init__(self, program, data, *arguments, wrapper=(), token_file=None):
        self.data = data
        self.token_file = token_file or os.path.join(data, "token")
        command = [*wrapper, program, "--listen", "127.0.0.1:0", "--data", data,
                   "--token-file", self.token_file, *arguments]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        line = self._first_line()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.kill()
            raise RuntimeError("the collector did not start: %r" % line)
        self.port = int(match.group(1))
        self.url = "http://127.0.0.1:%d" % self.port
        with open(self.token_file) as file:
            self.token = file.read().strip()

    def _first_line(self):
        ready, _, _ = select.select([self.process.stdout], [], [], START_LIMIT_SECONDS)
        return self.process.stdout.readline() if ready else ""

    def kill(self):
        self.process.kill()
        self.process.wait(30)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()
        self.process.stdout.close()

    def request(self, method, path, body=None, headers=None, token=False, timeout=60):
        """(status, headers, body bytes); `token` adds the bearer header."""
        headers = dict(headers or {})
        if token:
            headers["Authorization"] = "Bearer " + self.token
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.getheaders(), response.read()
        finally:
            connection.close()

    def api(self, path):
        status, _, body = self.request("GET", "/api" + path, token=True)
        if status != 200:
            raise AssertionError("GET /api%s answered %d: %r" % (path, status, body))
        return json.loads(body)

    def submit(self, dump, fields=None, compress=False, field_name="upload_file_minidump"):
        body, content_type = multipart(dump, fields or {}, field_name)
        headers = {"Content-Type": content_type}
        if compress:
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        status, _, answer = self.request("POST", "/submit", body, headers)
        return status, answer.decode("utf-8", "replace")

    def wait_idle(self, limit=300):
        """Waits until no report waits for the reader."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.api("/groups")["pending"] == 0:
                return
            time.sleep(0.2)
        raise AssertionError("reports still wait for the reader after %d s" % limit)


def multipart(dump, fields, field_name="upload_file_minidump"):
    boundary = uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (
            boundary.encode(), name.encode(), value.encode()))
    if dump is not None:
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"; "
                     b"filename=\"crash.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                     % (boundary.encode(), field_name.encode()) + dump + b"\r\n")
    parts.append(b"--%s--\r\n" % boundary.encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


def crash_id(answer):
    match = re.fullmatch(r"CrashID=([0-9a-f]{32})\n", answer)
    return match.group(1) if match else None


def symbols_zip(store, path, top="Tiv-1.0.0-symbols"):
    """A zip of the folder `store` under one top-level folder, as the release's archive is."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for folder, _, files in os.walk(store):
            for name in files:
                full = os.path.join(folder, name)
                archive.write(full, top + "/" + os.path.relpath(full, store))
    return path


def quote(text):
    return urllib.parse.quote(text, safe="")
