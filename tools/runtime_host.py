#!/usr/bin/env python3
"""Local HTTPS runtime host: serves <root>/runtime/... as https://localhost/runtime/... for tests,
the demo and the benchmarks.

- TLS with a test CA kept in a state folder (default build/runtime-host/): ca.pem, ca.key,
  server.pem, server.key. Generated with the openssl command when missing, expiring within a day,
  or not matching; clients trust ca.pem (for example SSL_CERT_FILE=<ca.pem>).
- GET and HEAD of regular files below <root>/runtime/; anything else is 404 (no directory
  listings, no paths that leave the root, symbolic links included). Other methods get 405.
- Misbehaviour on request, per URL path, read from <root>/.misbehave.json at every request:
      {"/runtime/releases/1.0.6/zarn-windows-x64-1.0.6.zip": {"mode": "truncate", "bytes": 100}}
  Modes and their keys (every mode that sends the file also takes "rate" in bytes per second):
      status        "code" (required), "body" (text, optional)
      redirect      "location" (required), "code" (default 302)
      wrong-length  "declared": the Content-Length sent; the body is the file cut to that length
                    (or the whole file when shorter), then the connection closes
      truncate      "bytes" (default half the file) of the file are sent under the true
                    Content-Length, then the connection closes
      overlong      "extra" bytes (default 1) follow the file; "length": "none" (default: no
                    Content-Length, the close ends the body), "file" (Content-Length of the file,
                    the extra bytes follow anyway) or "body" (a Content-Length covering them)
      slow          "rate" bytes per second (default 65536)
      no-length     "framing": "close" (default: no Content-Length, the close ends the body) or
                    "chunked"
- Concurrent test runs take turns on a port: before binding, an exclusive lock on
  /tmp/zarn-runtime-host-<port>.lock is taken, waiting up to --wait seconds.
- Prints "RUNTIME_HOST_READY <base URL>" and "RUNTIME_HOST_CA <ca.pem>" once listening.
  Exits cleanly on SIGTERM and SIGINT, and when the process named by --parent-pid is gone.

Standard library and the openssl command only.
"""

import argparse
import errno
import fcntl
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHUNK = 1 << 20
SAN = "DNS:localhost,IP:127.0.0.1,IP:::1"
SAN_EXPECTED = ("DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1")
CONTENT_TYPES = {".json": "application/json", ".zip": "application/zip", ".ps1": "text/plain; charset=utf-8",
                 ".gz": "application/gzip"}
MODES = ("status", "redirect", "wrong-length", "truncate", "overlong", "slow", "no-length")


LOG = {"file": None, "lock": threading.Lock()}


def log(message, console=False):
    """Writes one line to the log file (--log) or to standard error; console lines (waiting for
    the port, fatal start-up errors) go to standard error in any case."""
    line = f"runtime_host: {message}\n"
    with LOG["lock"]:
        if LOG["file"] is not None:
            LOG["file"].write(time.strftime("%H:%M:%S ") + line)
            LOG["file"].flush()
        if LOG["file"] is None or console:
            sys.stderr.write(line)
            sys.stderr.flush()


# ---------------------------------------------------------------------------------------------
# Test CA


def openssl(*args, cwd=None):
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args[:2])} failed: {result.stderr.strip()}")
    return result.stdout


def cert_usable(path, ca=None):
    """True when the certificate exists, stays valid for a day and (for the server) chains to ca
    and names localhost, 127.0.0.1 and ::1."""
    if not os.path.isfile(path):
        return False
    try:
        openssl("x509", "-noout", "-checkend", "86400", "-in", path)
        if ca is not None:
            openssl("verify", "-CAfile", ca, path)
            san = openssl("x509", "-noout", "-ext", "subjectAltName", "-in", path)
            return all(name in san for name in SAN_EXPECTED)
        return True
    except RuntimeError:
        return False


def ensure_certificates(state):
    """Creates the test CA and the server certificate in state when missing or unusable."""
    os.makedirs(state, exist_ok=True)
    ca_pem, ca_key = os.path.join(state, "ca.pem"), os.path.join(state, "ca.key")
    srv_pem, srv_key = os.path.join(state, "server.pem"), os.path.join(state, "server.key")
    with open(os.path.join(state, ".certificates.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ca_ok = cert_usable(ca_pem) and os.path.isfile(ca_key)
        if ca_ok and cert_usable(srv_pem, ca_pem) and os.path.isfile(srv_key):
            return ca_pem, srv_pem, srv_key
        with tempfile.TemporaryDirectory(dir=state) as tmp:
            old_umask = os.umask(0o077)
            try:
                if not ca_ok:
                    log(f"creating the test CA in {state}")
                    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
                            "-subj", "/CN=Zarn Setup local runtime host test CA",
                            "-addext", "basicConstraints=critical,CA:TRUE",
                            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=tmp)
                else:
                    for name in ("ca.pem", "ca.key"):
                        with open(os.path.join(state, name), "rb") as src, \
                                open(os.path.join(tmp, name), "wb") as dst:
                            dst.write(src.read())
                log(f"creating the server certificate for {SAN}")
                with open(os.path.join(tmp, "server.ext"), "w") as f:
                    f.write("basicConstraints=critical,CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n"
                            f"subjectAltName={SAN}\n"
                            "subjectKeyIdentifier=hash\n"
                            "authorityKeyIdentifier=keyid,issuer\n")
                openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost",
                        cwd=tmp)
                openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                        "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "397",
                        "-extfile", "server.ext", "-out", "server.pem", cwd=tmp)
            finally:
                os.umask(old_umask)
            # The key files first, so that a certificate never names a key that is not there yet.
            names = ["server.key", "server.pem"] if ca_ok else ["ca.key", "ca.pem", "server.key", "server.pem"]
            for name in names:
                os.replace(os.path.join(tmp, name), os.path.join(state, name))
            os.chmod(ca_pem, 0o644)
            os.chmod(srv_pem, 0o644)
    return ca_pem, srv_pem, srv_key


# ---------------------------------------------------------------------------------------------
# Requests


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZarnRuntimeHost/1.0"
    sys_version = ""
    timeout = 120  # an idle keep-alive connection closes after this

    def log_request(self, code="-", size="-"):
        pass

    def log_message(self, format, *args):
        if not self.server.quiet:
            log(f"{self.client_address[0]} {format % args}")

    def note(self, status, sent, mode=None):
        if not self.server.quiet:
            extra = f" [{mode}]" if mode else ""
            log(f'{self.client_address[0]} "{self.command} {self.path}" {status} {sent} bytes{extra}')

    def do_GET(self):
        self.serve(head=False)

    def do_HEAD(self):
        self.serve(head=True)

    def do_POST(self):
        self.refuse_method()

    do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_POST

    def refuse_method(self):
        self.simple(405, "method not allowed\n", [("Allow", "GET, HEAD")])

    def simple(self, code, text, headers=(), head=False):
        body = text.encode()
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        no_body = code < 200 or code in (204, 304)
        if not no_body:
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and not no_body:
            self.wfile.write(body)
        self.note(code, 0 if head or no_body else len(body), None)

    def url_path(self):
        path = self.path
        if "://" in path.split("?", 1)[0]:
            path = urllib.parse.urlsplit(path).path or "/"
        return path.split("?", 1)[0].split("#", 1)[0]

    def resolve(self, path):
        """Returns the real path of the regular file that path names below <root>/runtime, or None."""
        try:
            decoded = urllib.parse.unquote(path, errors="strict")
        except UnicodeDecodeError:
            return None
        if not decoded.startswith("/runtime/") or "\\" in decoded or "\0" in decoded:
            return None
        segments = decoded[1:].split("/")
        if any(s in ("", ".", "..") for s in segments):
            return None
        base = self.server.runtime_dir
        real = os.path.realpath(os.path.join(self.server.root, *segments))
        if not real.startswith(base + os.sep) or not os.path.isfile(real):
            return None
        return real

    def misbehaviour(self, path):
        file = os.path.join(self.server.root, ".misbehave.json")
        try:
            with open(file, encoding="utf-8") as f:
                rules = json.load(f)
        except FileNotFoundError:
            return None
        if not isinstance(rules, dict):
            raise ValueError(f"{file} must hold a JSON object keyed by URL path")
        rule = rules.get(path)
        if rule is None:
            return None
        if not isinstance(rule, dict) or rule.get("mode") not in MODES:
            raise ValueError(f"{file}: rule for {path} needs a mode out of {', '.join(MODES)}")
        return rule

    def serve(self, head):
        path = self.url_path()
        try:
            rule = self.misbehaviour(path)
        except (ValueError, OSError) as e:
            self.close_connection = True
            self.simple(500, f"runtime host misbehaviour file is invalid: {e}\n", head=head)
            return
        mode = rule["mode"] if rule else None
        try:
            if mode == "status":
                code = int(rule["code"])
                self.simple(code, rule.get("body", f"HTTP {code} on request\n"), head=head)
                return
            if mode == "redirect":
                self.simple(int(rule.get("code", 302)), "redirected on request\n",
                            [("Location", str(rule["location"]))], head=head)
                return
            real = self.resolve(path)
        except (KeyError, ValueError, TypeError) as e:
            self.close_connection = True
            self.simple(500, f"runtime host misbehaviour rule for {path} is invalid: {e!r}\n", head=head)
            return
        if real is None:
            self.simple(404, "not found\n", head=head)
            return
        with open(real, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            try:
                self.send_file(f, size, head, rule or {})
            except (KeyError, ValueError, TypeError) as e:
                # Raised before the status line: a rule that lacks a key or has a bad value.
                self.close_connection = True
                self.simple(500, f"runtime host misbehaviour rule for {path} is invalid: {e!r}\n", head=head)

    def send_file(self, f, size, head, rule):
        mode = rule.get("mode")
        rate = int(rule.get("rate", 65536 if mode == "slow" else 0))
        length = size        # Content-Length sent (None: none)
        body = size          # bytes of the file sent
        extra = 0            # bytes sent after the file
        chunked = False
        if mode == "wrong-length":
            length = int(rule["declared"])
            body = min(length, size)
            self.close_connection = True
        elif mode == "truncate":
            body = max(0, min(size, int(rule.get("bytes", size // 2))))
            self.close_connection = True
        elif mode == "overlong":
            extra = int(rule.get("extra", 1))
            kind = rule.get("length", "none")
            if kind not in ("none", "file", "body"):
                raise ValueError('overlong "length" must be "none", "file" or "body"')
            length = {"none": None, "file": size, "body": size + extra}[kind]
            self.close_connection = kind != "body"
        elif mode == "no-length":
            framing = rule.get("framing", "close")
            if framing not in ("close", "chunked"):
                raise ValueError('no-length "framing" must be "close" or "chunked"')
            length = None
            chunked = framing == "chunked"
            self.close_connection = not chunked
        self.send_response(200)
        ext = os.path.splitext(f.name)[1].lower()
        self.send_header("Content-Type", CONTENT_TYPES.get(ext, "application/octet-stream"))
        if length is not None:
            self.send_header("Content-Length", str(length))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if head:
            self.note(200, 0, mode)
            return
        sent = 0
        try:
            sent = self.stream(f, body, rate, chunked)
            if extra:
                self.connection.sendall(b"X" * extra)
                sent += extra
            if chunked:
                self.connection.sendall(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout) as e:
            self.close_connection = True
            log(f'{self.client_address[0]} "{self.command} {self.path}" aborted after {sent} bytes: {e}')
            return
        self.note(200, sent, mode)

    def stream(self, f, count, rate, chunked):
        """Sends count bytes of f (throttled to rate bytes/s when rate > 0); returns the bytes sent."""
        conn = self.connection
        step = CHUNK if rate <= 0 else max(1, min(CHUNK, rate // 10))
        buf = bytearray(step)
        view = memoryview(buf)
        sent = 0
        start = time.monotonic()
        while sent < count:
            n = f.readinto(view[:min(step, count - sent)])
            if not n:
                break
            if chunked:
                conn.sendall(b"%x\r\n" % n)
                conn.sendall(view[:n])
                conn.sendall(b"\r\n")
            else:
                conn.sendall(view[:n])
            sent += n
            if rate > 0:
                due = start + sent / rate
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        return sent


class TLSServer(http.server.ThreadingHTTPServer):
    """Accepts plain TCP and does the TLS handshake in the connection's own thread, so that a slow
    client never holds up the others."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, family, context, root, quiet):
        self.address_family = family
        self.context = context
        self.root = root
        self.runtime_dir = os.path.join(root, "runtime")
        self.quiet = quiet
        super().__init__(address, Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        # HTTPServer.server_bind would look the address up in DNS; there is none to ask here.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if not self.quiet:
                log(f"{client_address[0]} TLS handshake failed: {e}")
            request.close()
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            close_tls(conn)

    def shutdown_request(self, request):
        # The plain socket was handed to the TLS socket, which finish_request has closed.
        try:
            request.close()
        except OSError:
            pass


def close_tls(conn):
    """Ends a TLS connection with close_notify where the peer still listens (a body that ends with
    the connection must end cleanly), without waiting long for the peer's answer."""
    try:
        conn.settimeout(1)
        conn.unwrap().close()
    except (OSError, ValueError, ssl.SSLError):
        pass
    try:
        conn.close()
    except OSError:
        pass


# ---------------------------------------------------------------------------------------------
# Start-up


def take_port_lock(port, wait):
    path = f"/tmp/zarn-runtime-host-{port}.lock"
    f = open(path, "a+")
    deadline = time.monotonic() + wait
    announced = False
    while True:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if not announced:
                f.seek(0)
                holder = f.read().strip() or "unknown"
                log(f"waiting for another runtime host on port {port} to stop (lock {path}, held by pid {holder}); "
                    f"waiting up to {wait:g} s", console=True)
                announced = True
            if time.monotonic() >= deadline:
                log(f"gave up after {wait:g} s: {path} is still held", console=True)
                sys.exit(3)
            time.sleep(0.2)
    f.seek(0)
    f.truncate()
    f.write(str(os.getpid()))
    f.flush()
    return f


def make_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def bind_servers(binds, explicit, port, context, root, quiet):
    servers = []
    for address in binds:
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        try:
            servers.append(TLSServer((address, port), family, context, root, quiet))
        except OSError as e:
            if not explicit and family == socket.AF_INET6 and e.errno in (
                    errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT, errno.EPROTONOSUPPORT):
                log(f"not listening on [{address}]:{port}: {e.strerror}")
                continue
            for s in servers:
                s.server_close()
            log(f"binding {address}:{port}: {e.strerror or e}", console=True)
            sys.exit(4)
    return servers


def parent_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def main(argv=None):
    p = argparse.ArgumentParser(description="Serve <root>/runtime/ over HTTPS as the local runtime host.")
    p.add_argument("--root", default=os.path.join(REPO, "build", "runtime-host", "www"),
                   help="folder whose runtime/ subfolder is served (default build/runtime-host/www)")
    p.add_argument("--state", default=os.path.join(REPO, "build", "runtime-host"),
                   help="folder of the test CA and server certificate (default build/runtime-host)")
    p.add_argument("--port", type=int, default=443, help="TCP port (default 443)")
    p.add_argument("--bind", action="append", metavar="ADDRESS",
                   help="address to listen on; repeatable (default 127.0.0.1 and, when available, ::1)")
    p.add_argument("--wait", type=float, default=600,
                   help="seconds to wait for another runtime host on the same port (default 600)")
    p.add_argument("--parent-pid", type=int, help="stop when this process is gone")
    p.add_argument("--quiet", action="store_true", help="no per-request lines")
    p.add_argument("--log", metavar="FILE", help="append the log lines to FILE instead of standard error")
    args = p.parse_args(argv)
    if args.log:
        LOG["file"] = open(args.log, "a", encoding="utf-8")

    root = os.path.realpath(args.root)
    if not os.path.isdir(root):
        log(f"root folder {root} does not exist (write a bundle with tools/make_bundle.py --out {args.root})",
            console=True)
        return 2
    state = os.path.abspath(args.state)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    lock = take_port_lock(args.port, args.wait)
    try:
        ca, cert, key = ensure_certificates(state)
    except (RuntimeError, OSError) as e:
        log(f"preparing the test CA in {state}: {e}", console=True)
        return 5
    context = make_context(cert, key)
    binds = args.bind or ["127.0.0.1", "::1"]
    servers = bind_servers(binds, bool(args.bind), args.port, context, root, args.quiet)
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.25}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()
    where = ", ".join(f"[{s.server_address[0]}]:{args.port}" if s.address_family == socket.AF_INET6
                      else f"{s.server_address[0]}:{args.port}" for s in servers)
    log(f"serving {root}/runtime on {where}")
    port_part = "" if args.port == 443 else f":{args.port}"
    print(f"RUNTIME_HOST_READY https://localhost{port_part}/runtime/", flush=True)
    print(f"RUNTIME_HOST_CA {ca}", flush=True)

    while not stop.wait(0.5):
        if args.parent_pid and not parent_alive(args.parent_pid):
            log(f"parent process {args.parent_pid} is gone; stopping")
            break
    for s in servers:
        s.shutdown()
        s.server_close()
    lock.close()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
