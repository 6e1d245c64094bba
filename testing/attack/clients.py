#!/usr/bin/env python3
"""Small clients for the attack harness (run.sh): a well-behaved prober, long pollers,
slow readers, held connections, and the set-up steps (accounts, an enrolled identity).

Every loop is bounded in time and count, and every target must be a loopback address.
Standard library only, plus python3-cryptography for the enrolment key.
"""
import argparse
import base64
import datetime
import ipaddress
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def parse_url(url):
    u = urllib.parse.urlsplit(url)
    if u.scheme not in ("http", "https"):
        sys.exit(f"clients: not an http(s) URL: {url}")
    if not loopback(u.hostname):
        sys.exit(f"clients: refusing a target outside loopback: {u.hostname}")
    return u.scheme == "https", u.hostname, u.port or (443 if u.scheme == "https" else 80)


def tls_context(cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The controller's certificate is checked by its own clients; here only the
    # connection matters, so the peer is not verified.
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["vm-ctl/1", "http/1.1"])
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


class Conn:
    """One HTTP/1.1 connection: plain or TLS, optionally bound to a source address."""

    def __init__(self, host, port, ctx=None, timeout=10.0, source=None, rcvbuf=None):
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            s.bind((source, 0))
        s.settimeout(timeout)
        s.connect((host, port))
        if ctx is not None:
            s = ctx.wrap_socket(s, server_hostname=None)
        self.sock = s
        self.buf = b""
        self.host = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"

    def send(self, method, path, body=b"", keep_alive=True, extra=""):
        head = f"{method} {path} HTTP/1.1\r\nHost: {self.host}\r\n{extra}"
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        if not keep_alive:
            head += "Connection: close\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + body)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        self.buf += chunk

    def read_response(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for ln in lines[1:]:
            k, _, v = ln.partition(":")
            headers[k.strip().lower()] = v.strip()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                while b"\r\n" not in self.buf:
                    self._fill()
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                n = int(size_line.split(b";")[0], 16)
                while len(self.buf) < n + 2:
                    self._fill()
                body += self.buf[:n]
                self.buf = self.buf[n + 2:]
                if n == 0:
                    break
        else:
            n = int(headers.get("content-length", "0"))
            while len(self.buf) < n:
                self._fill()
            body, self.buf = self.buf[:n], self.buf[n:]
        closes = headers.get("connection", "").lower() == "close"
        return status, body, closes

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def request(url, method="GET", body=b"", ctx=None, timeout=10.0, delay=0.0, extra=""):
    """One request on a connection of its own, sent `delay` seconds after the connect (and
    the TLS handshake)."""
    tls, host, port = parse_url(url)
    u = urllib.parse.urlsplit(url)
    path = u.path + (("?" + u.query) if u.query else "")
    c = Conn(host, port, ctx if tls else None, timeout)
    try:
        if delay > 0:
            time.sleep(delay)
        c.send(method, path, body, keep_alive=False, extra=extra)
        return c.read_response()[:2]
    finally:
        c.close()


# ---- set-up steps ----

def cmd_wait(a):
    """Waits until the controller answers anything on its listener."""
    tls, host, port = parse_url(a.url)
    end = time.monotonic() + a.timeout
    while time.monotonic() < end:
        try:
            request(a.url, ctx=tls_context() if tls else None, timeout=2)
            return 0
        except (OSError, ValueError, IndexError):
            time.sleep(0.1)
    print("clients: controller not answering", file=sys.stderr)
    return 1


def cmd_accounts(a):
    """Credits a.n small accounts (tenant-00000, ...) through the operator route, a.jobs at a time."""
    tls, _, _ = parse_url(a.url)
    ctx = tls_context(a.cert, a.key) if tls else None
    body = json.dumps({"credits": 1, "source": "gift"}).encode()
    failed = []
    next_i = [0]
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                i = next_i[0]
                next_i[0] += 1
            if i >= a.n:
                return
            st, _ = request(f"{a.url}/v1/accounts/tenant-{i:05d}/credit", "POST", body, ctx, timeout=30)
            if st != 200:
                failed.append(st)

    threads = [threading.Thread(target=work) for _ in range(a.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        print(f"clients: {len(failed)} credits failed, e.g. status {failed[0]}", file=sys.stderr)
        return 1
    return 0


def cmd_enroll(a):
    """Enrols a fresh Ed25519 key for a role with a join token; writes PREFIX.key and PREFIX.pem."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519

    key = ed25519.Ed25519PrivateKey.generate()
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    text = f"enroll\n{a.role}\n{a.token}\n{pub.hex()}\n{when}".encode()
    req = {
        "role": a.role,
        "token": a.token,
        "public_key": base64.b64encode(pub).decode(),
        "time": when,
        "signature": base64.b64encode(key.sign(text)).decode(),
    }
    st, body = request(a.url + "/v1/enroll", "POST", json.dumps(req).encode(), tls_context())
    if st != 200:
        print(f"clients: enroll {a.role}: status {st}: {body[:200]!r}", file=sys.stderr)
        return 1
    resp = json.loads(body)
    with open(a.prefix + ".pem", "wb") as f:
        f.write(base64.b64decode(resp["cert_pem"]))
    fd = os.open(a.prefix + ".key", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return 0


# ---- the well-behaved client ----

def cmd_probe(a):
    """One request every a.interval seconds for a.duration seconds, each on a new connection,
    each in its own thread so a slow answer does not delay the next probe. Prints
    'answered sent slowest_ms [failure kinds with counts]'."""
    tls, _, _ = parse_url(a.url)
    ctx = tls_context(a.cert, a.key) if tls else None
    results = []
    errors = {}
    lock = threading.Lock()

    def one():
        t0 = time.monotonic()
        why = None
        try:
            extra = ""
            if a.chat:
                # What a gateway adds to a metered chat: its request id and time.
                now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
                extra = f"X-Request-ID: probe-{os.urandom(8).hex()}\r\nX-Request-Time: {now}\r\n"
            st, _ = request(a.url, a.method, a.body.encode(), ctx=ctx, timeout=a.timeout, delay=a.delay / 1000,
                            extra=extra)
            if not 200 <= st < 300:
                why = f"status{st}"
        except (OSError, ValueError, IndexError, ConnectionError) as e:
            why = type(e).__name__
        with lock:
            results.append((why is None, time.monotonic() - t0))
            if why:
                errors[why] = errors.get(why, 0) + 1

    threads = []
    start = time.monotonic()
    n = int(a.duration / a.interval)
    for i in range(n):
        delay = start + i * a.interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t = threading.Thread(target=one, daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join(a.timeout + 5)
    answered = [d for ok, d in results if ok]
    slowest = max(answered) * 1000 if answered else 0
    why = ",".join(f"{k}x{v}" for k, v in sorted(errors.items()))
    print(f"{len(answered)} {n} {slowest:.0f} {why}".rstrip())
    return 0


# ---- attackers ----

_report = [None]


def on_exit(fn):
    """Sets the attacker's summary line, printed when it ends or is stopped (SIGTERM)."""
    _report[0] = fn

    def stop(*_):
        report()
        sys.stdout.flush()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)


def report():
    fn, _report[0] = _report[0], None
    if fn:
        fn()
    return 0


def sources(n):
    """n loopback source addresses 127.0.0.2 ... (n = 0: the kernel's choice)."""
    return [f"127.0.{(i + 2) // 256}.{(i + 2) % 256}" for i in range(n)] if n else [None]


def cmd_polls(a):
    """a.n keep-alive clients re-polling a.path for a.duration seconds; reconnects after a
    close (after a short pause when refused). Prints 'polls answered, connects, failures'."""
    tls, host, port = parse_url(a.url)
    ctx = tls_context(a.cert, a.key) if tls else None
    srcs = sources(a.sources)
    end = time.monotonic() + a.duration
    counts = {"answered": 0, "connects": 0, "failures": 0}
    lock = threading.Lock()

    def client(i):
        src = srcs[i % len(srcs)]
        c = None
        while time.monotonic() < end:
            try:
                if c is None:
                    with lock:
                        counts["connects"] += 1
                    c = Conn(host, port, ctx, timeout=max(0.1, min(30, end - time.monotonic())), source=src)
                c.send("GET", a.path)
                _, _, closes = c.read_response()
                with lock:
                    counts["answered"] += 1
                if closes:
                    c.close()
                    c = None
            except (OSError, ValueError, IndexError, ConnectionError):
                with lock:
                    counts["failures"] += 1
                if c is not None:
                    c.close()
                    c = None
                time.sleep(0.05)
        if c is not None:
            c.close()

    on_exit(lambda: print(f"polls answered={counts['answered']} connects={counts['connects']} "
                          f"failures={counts['failures']}"))
    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(a.n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(a.duration + 35)
    return report()


def cmd_slowread(a):
    """a.n connections (a.rate new ones a second) that ask for a.path (a.pipeline times, one
    request after the other without waiting) and read a.bytes every a.every seconds from a
    small receive buffer, for a.duration seconds; reopened when closed."""
    tls, host, port = parse_url(a.url)
    ctx = tls_context(a.cert, a.key) if tls else None
    end = time.monotonic() + a.duration
    counts = {"opened": 0, "read": 0, "closed_by_server": 0}
    lock = threading.Lock()
    srcs = sources(a.sources)

    def reader(i):
        while time.monotonic() < end:
            try:
                c = Conn(host, port, ctx, timeout=a.every + 30, rcvbuf=4096, source=srcs[i % len(srcs)])
                with lock:
                    counts["opened"] += 1
                for _ in range(a.pipeline):
                    c.send("GET", a.path)
                while time.monotonic() < end:
                    got = c.sock.recv(a.bytes)
                    if not got:
                        with lock:
                            counts["closed_by_server"] += 1
                        break
                    with lock:
                        counts["read"] += len(got)
                    time.sleep(a.every)
                c.close()
            except (OSError, ValueError, ConnectionError):
                with lock:
                    counts["closed_by_server"] += 1
                time.sleep(0.2)

    on_exit(lambda: print(f"slowread opened={counts['opened']} bytes_read={counts['read']} "
                          f"closed_by_server={counts['closed_by_server']}"))
    threads = []
    for i in range(a.n):
        if time.monotonic() >= end:
            break
        t = threading.Thread(target=reader, args=(i,), daemon=True)
        t.start()
        threads.append(t)
        time.sleep(1.0 / a.rate)
    for t in threads:
        t.join(max(0, end - time.monotonic()) + a.every + 35)
    return report()


def cmd_hold(a):
    """a.n connections held open for a.duration seconds, sending nothing (mode bare), a
    truncated TLS ClientHello (mode hello), or a full handshake and then nothing (mode tls).
    Reopened when the server closes them. Prints how many were opened and closed."""
    tls, host, port = parse_url(a.url)
    srcs = sources(a.sources)
    end = time.monotonic() + a.duration
    counts = {"opened": 0, "closed_by_server": 0, "connect_failed": 0}
    lock = threading.Lock()
    # The first 60 bytes of a TLS 1.3 ClientHello record: a handshake that never completes.
    hello = bytes.fromhex("160301010001000100fc0303") + os.urandom(32) + bytes(16)

    def holder(i):
        while time.monotonic() < end:
            try:
                s = socket.create_connection((host, port), timeout=5,
                                             source_address=(srcs[i % len(srcs)], 0) if srcs[0] else None)
            except OSError:
                with lock:
                    counts["connect_failed"] += 1
                time.sleep(0.2)
                continue
            with lock:
                counts["opened"] += 1
            try:
                if a.mode == "hello":
                    s.sendall(hello)
                elif a.mode == "tls":
                    s = tls_context().wrap_socket(s)
                s.settimeout(max(0.1, end - time.monotonic()))
                s.recv(1)  # returns when the server answers or closes
                with lock:
                    counts["closed_by_server"] += 1
            except socket.timeout:
                pass
            except (OSError, ssl.SSLError):
                with lock:
                    counts["closed_by_server"] += 1
            finally:
                s.close()

    on_exit(lambda: print(f"hold mode={a.mode} opened={counts['opened']} "
                          f"closed_by_server={counts['closed_by_server']} connect_failed={counts['connect_failed']}"))
    threads = [threading.Thread(target=holder, args=(i,), daemon=True) for i in range(a.n)]
    for t in threads:
        t.start()
        time.sleep(a.stagger)
    for t in threads:
        t.join(max(0, end - time.monotonic()) + 10)
    return report()


def cmd_connects(a):
    """a.n connections opened and closed one after the other (bare, or with one request)."""
    tls, host, port = parse_url(a.url)
    fails = 0
    for _ in range(a.n):
        try:
            s = socket.create_connection((host, port), timeout=5)
            s.close()
        except OSError:
            fails += 1
    print(f"connects n={a.n} failed={fails}")
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)

    def add(name, fn, *args):
        q = sub.add_parser(name)
        q.add_argument("url")
        q.add_argument("--cert")
        q.add_argument("--key")
        q.add_argument("--duration", type=float, default=60)
        for flag, kind, default in args:
            q.add_argument(flag, type=kind, default=default)
        q.set_defaults(fn=fn)

    add("wait", cmd_wait, ("--timeout", float, 30))
    add("accounts", cmd_accounts, ("--n", int, 3000), ("--jobs", int, 8))
    add("enroll", cmd_enroll, ("--role", str, "node"), ("--token", str, ""), ("--prefix", str, "id"))
    add("probe", cmd_probe, ("--interval", float, 0.5), ("--timeout", float, 10), ("--method", str, "GET"),
        ("--body", str, ""), ("--delay", float, 0), ("--chat", int, 0))
    add("polls", cmd_polls, ("--n", int, 250), ("--path", str, "/v1/revoked?after=0"), ("--sources", int, 0))
    add("slowread", cmd_slowread, ("--n", int, 200), ("--rate", float, 50), ("--path", str, "/v1/accounts"),
        ("--bytes", int, 16), ("--every", float, 1.0), ("--pipeline", int, 1), ("--sources", int, 0))
    add("hold", cmd_hold, ("--n", int, 300), ("--mode", str, "bare"), ("--sources", int, 0),
        ("--stagger", float, 0.002))
    add("connects", cmd_connects, ("--n", int, 1000))
    a = p.parse_args()
    a.n = min(getattr(a, "n", 0) or 0, 5000) if hasattr(a, "n") else None
    a.duration = min(a.duration, 600)
    return a.fn(a)


if __name__ == "__main__":
    sys.exit(main())
