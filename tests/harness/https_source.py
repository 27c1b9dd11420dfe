"""What orvane-update's tests share: a data provider's HTTPS server on loopback, with a
certificate of its own that the tests give orvane-update as its ca-file, answering
conditional requests as a provider's server does and recording every request; and the
gzipped MMDB releases it serves, written by tests/tools/make_mmdb.pl."""

import email.utils
import gzip
import hashlib
import http.server
import os
import ssl
import subprocess
import threading
import time

SOURCE = os.environ.get("ORVANE_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_MMDB = os.path.join(SOURCE, "tests", "tools", "make_mmdb.pl")
UPDATE_TOOL = os.environ.get("ORVANE_UPDATE_TOOL", "orvane-update")
TIMEOUT = 120
# Where an endless answer ends after all: a client that never stops reading gets this much,
# not the test machine's disk.
ENDLESS_LIMIT = 1 << 30


def mmdb_release(folder, name, layout, percent=100):
    """The bytes of a gzipped MMDB file of make_mmdb.pl's networks (percent: of its runs)."""
    path = os.path.join(folder, name + ".mmdb")
    subprocess.run(["perl", MAKE_MMDB, layout, path, str(percent)], check=True,
                   capture_output=True, timeout=TIMEOUT)
    with open(path, "rb") as f:
        return gzip.compress(f.read(), mtime=0)


def run_update(config, *options, cwd=None):
    return subprocess.run([UPDATE_TOOL, "--config", config] + list(options),
                          capture_output=True, text=True, timeout=TIMEOUT, cwd=cwd)


class Published:
    """One file on the server: its bytes, the validators it answers with, and how it is
    sent."""

    def __init__(self, data, cut_after=None, stall=0, chunked=False, endless=False,
                 piece=1 << 16, interval=0, delay=0, unavailable=0):
        self.data = data
        self.etag = '"%s"' % hashlib.sha256(data).hexdigest()[:20]
        self.last_modified = email.utils.formatdate(time.time() - 60, usegmt=True)
        # The connection drops after this many bytes of the body (a transfer cut short),
        # stall seconds after they were sent (a download that a test interrupts).
        self.cut_after = cut_after
        self.stall = stall
        # Without Content-Length, in chunks (HTTP/1.1 chunked coding): the data once, or
        # over and over until the client goes (an endless answer). The body goes out piece
        # bytes at a time, interval seconds apart (a slow source).
        self.chunked = chunked or endless
        self.endless = endless
        self.piece = piece
        self.interval = interval
        # Seconds between the request and the answer's first line (a server that hangs).
        self.delay = delay
        # The first requests for it that are answered 503 (a server that is busy).
        self.unavailable = unavailable


class Sent:
    """What the server sent of one answer's body: bytes handed to the connection, and the
    seconds from the request until the server stopped (the client gone, or all sent)."""

    def __init__(self, path):
        self.path = path
        self.bytes = 0
        self.seconds = None
        self.began = time.monotonic()

    def end(self):
        self.seconds = time.monotonic() - self.began


class SourceServer:
    """ThreadingHTTPServer with TLS on 127.0.0.1, in a daemon thread of the test process
    (it ends with the test, whatever happens). files: URL path -> Published."""

    def __init__(self, folder):
        self.cert = os.path.join(folder, "source-cert.pem")
        key = os.path.join(folder, "source-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert], check=True, capture_output=True,
                       timeout=TIMEOUT)
        self.files = {}
        self.requests = []  # (path, {header name in lower case: value}, status)
        self.sent = []  # a Sent for each answer with a body, in the order of the requests
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # for chunked answers; every answer closes

            def do_GET(self):
                server.answer(self)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def publish(self, path, data, **how):
        """Serves data at path from now on; how: as Published takes it."""
        self.files[path] = Published(data, **how)

    def answer(self, handler):
        headers = {k.lower(): v for k, v in handler.headers.items()}
        published = self.files.get(handler.path)
        if published is None:
            status = 404
        elif published.unavailable > 0:
            published.unavailable -= 1
            status = 503
        elif (headers.get("if-none-match") == published.etag or
              ("if-none-match" not in headers and
               headers.get("if-modified-since") == published.last_modified)):
            status = 304
        else:
            status = 200
        self.requests.append((handler.path, headers, status))
        if published is not None:
            time.sleep(published.delay)
        handler.close_connection = True
        handler.send_response(status)
        handler.send_header("Connection", "close")
        if published is not None:
            handler.send_header("ETag", published.etag)
            handler.send_header("Last-Modified", published.last_modified)
        body = published.data if status == 200 else b""
        if status == 200 and published.chunked:
            handler.send_header("Transfer-Encoding", "chunked")
        else:
            handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if status != 200:
            return
        sent = Sent(handler.path)
        self.sent.append(sent)
        try:
            self.send_body(handler, published, sent)
        except OSError:
            pass  # the client went
        finally:
            sent.end()

    def send_body(self, handler, published, sent):
        body, out = published.data, handler.wfile
        if published.cut_after is not None:
            out.write(body[:published.cut_after])
            out.flush()
            sent.bytes = min(len(body), published.cut_after)
            time.sleep(published.stall)
            handler.connection.shutdown(2)
            return
        while True:
            for at in range(0, len(body), published.piece):
                piece = body[at:at + published.piece]
                out.write(b"%x\r\n%s\r\n" % (len(piece), piece) if published.chunked else piece)
                out.flush()
                sent.bytes += len(piece)
                time.sleep(published.interval)
            if not published.endless or sent.bytes >= ENDLESS_LIMIT:
                break
        if published.chunked:
            out.write(b"0\r\n\r\n")
            out.flush()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def write_config(path, cache, ca_file, databases, settings=None):
    """An update.conf: databases is a list of (name, output, [sources], options text);
    settings: more keys of [update] (min-speed, say) with their values."""
    text = "[update]\ncache-directory = %s\nca-file = %s\n" % (cache, ca_file)
    for key, value in (settings or {}).items():
        text += "%s = %s\n" % (key, value)
    for name, output, sources, options in databases:
        text += "\n[%s]\noutput = %s\nsource = %s\n" % (name, output, "\n  ".join(sources))
        if options:
            text += "options = %s\n" % options
    with open(path, "w") as f:
        f.write(text)
    return path
