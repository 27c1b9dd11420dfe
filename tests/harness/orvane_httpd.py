"""A real Apache for the module's tests: Debian's apache2 binary with a private ServerRoot in
a temporary folder, listening on 127.0.0.1 on free ports, loading Debian's modules and the
mod_orvane.so of the build tree. Also writes test databases with orvane-build.

Paths come from the environment that CTest sets:
  ORVANE_MODULE_FILE  the built mod_orvane.so
  ORVANE_BUILD_TOOL   the built orvane-build
  ORVANE_LOOKUP_TOOL  the built orvane-lookup (the list of published variables)
  ORVANE_MPM          event or prefork (default event)
  ORVANE_PRELOAD      a sanitizer runtime to preload into apache2 (sanitizer builds only)
  ORVANE_APACHE       the apache2 binary (default /usr/sbin/apache2)
"""

import csv
import ctypes
import functools
import http.client
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

APACHE = os.environ.get("ORVANE_APACHE", "/usr/sbin/apache2")
MODULES = "/usr/lib/apache2/modules"

MODULE_FILE = os.environ.get("ORVANE_MODULE_FILE", "")
BUILD_TOOL = os.environ.get("ORVANE_BUILD_TOOL", "")
MPM = os.environ.get("ORVANE_MPM", "event")

# The published variables and the fixed texts, as h.NAMES, h.NUMBERS, h.UNAVAILABLE, ...
from published import INVALID, IPV6_MISSING, NAMES, NUMBERS, UNAVAILABLE  # noqa: F401

# Log lines that are part of a healthy server's life; everything else at warning level or
# above, and every line about a child's death, fails a test.
ROUTINE_LOG = [
    r"AH00489:|AH00163:",  # configured -- resuming normal operations
    r"AH00094:",  # command line
    r"AH00491:",  # caught SIGTERM, shutting down
    r"AH00493:",  # SIGUSR1 received, graceful restart
    r"AH00170:",  # caught SIGWINCH (graceful stop)
    r"AH00171:",  # graceful restart requested
    r"AH00169:",  # caught SIGTERM
    r"AH00292:",  # Apache is exiting
    r"AH00492:",  # caught SIGWINCH
    r"AH00558:",  # could not determine the fully qualified domain name
]
CRASH_LOG = re.compile(r"exit signal|Segmentation|AH00052|AH00060|AH00061|core dump",
                       re.IGNORECASE)
# "[core:error]", "[lua:warn]", and the module's own "[Orvane:error]": Apache tags a module's
# lines with the short name of its LoadModule symbol, which keeps its case. A configuration
# refused at a restart is written untagged, the directive's message on the next line.
SERIOUS_LOG = re.compile(r"\[[a-z_0-9]*:(warn|error|crit|alert|emerg)\]|^AH00526:",
                         re.IGNORECASE)


def unexpected_lines(lines, expected=()):
    """The lines that tell of a crash, or sit at warning level or above and match neither a
    routine pattern nor one of the expected ones (regular expressions, searched)."""
    bad = []
    for line in lines:
        if CRASH_LOG.search(line):
            bad.append(line)
        elif any(re.search(p, line) for p in list(expected) + ROUTINE_LOG):
            continue
        elif SERIOUS_LOG.search(line):
            bad.append(line)
    return bad


def as_float_text(value):
    """value as the module publishes a number: the 32-bit float, written with "%f"."""
    return "%f" % struct.unpack("<f", struct.pack("<f", value))[0]


# The wrk script of the benchmarks and the server-driven tests (see its head for what the
# environment chooses), and the figures of the line it prints at the end.
WRK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wrk_addresses.lua")
WRK_FIGURES = ("requests", "non2xx", "connect", "read", "write", "timeout", "a", "b", "mixed")


def wrk_figures(output):
    """{figure: count} of the line wrk_addresses.lua printed ("example": the first answer
    from neither file, or ""), or None when output holds no such line."""
    m = re.search(" ".join(r"%s=(\d+)" % k for k in WRK_FIGURES) + r" example=(.*)", output)
    if m is None:
        return None
    figures = {k: int(v) for k, v in zip(WRK_FIGURES, m.groups())}
    figures["example"] = m.group(len(WRK_FIGURES) + 1)
    figures["errors"] = sum(figures[k] for k in ("connect", "read", "write", "timeout"))
    return figures


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@functools.lru_cache(maxsize=None)
def type_columns(db_type):
    """The CSV columns orvane-build expects for db_type, after from and to."""
    out = subprocess.run([BUILD_TOOL, "--columns", "--type", str(db_type)], check=True,
                         capture_output=True, text=True).stdout
    return out.strip().split(",")[2:]


def published_fields(db_type):
    """Names of the variables a database of db_type fills (the others are unavailable)."""
    return {"ORVANE_" + c.upper() for c in type_columns(db_type)} | {"ORVANE_IP"}


def _default(column):
    return "0" if column in ("latitude", "longitude") else "-"


def write_database(path, db_type, ranges, ipv6_table=False):
    """Writes a database of db_type to path. ranges: (from, to, {field: value}) with field
    names as orvane-build's columns (country_short, latitude, ...); missing fields are "-"
    (numbers 0)."""
    columns = type_columns(db_type)
    source = path + ".csv"
    with open(source, "w", newline="") as f:
        writer = csv.writer(f)
        for first, last, values in ranges:
            writer.writerow([first, last] + [str(values.get(c, _default(c))) for c in columns])
    command = [BUILD_TOOL, "--type", str(db_type), source, path]
    if ipv6_table:
        command.insert(1, "--ipv6-table")
    r = subprocess.run(command, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("orvane-build failed: " + r.stderr)
    os.chmod(path, 0o644)
    return path


def _die_with_parent():
    # The server stops when the test process dies, however it dies.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _prepare_server(limits=()):
    _die_with_parent()
    for which, soft in limits:
        resource.setrlimit(which, (soft, resource.getrlimit(which)[1]))


def _server_environment():
    env = dict(os.environ)
    preload = os.environ.get("ORVANE_PRELOAD")
    if preload:
        env["LD_PRELOAD"] = preload
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    return env


LUA_DUMP = """-- Writes the request's environment and notes, one "table TAB name TAB value" line each.
function handle(r)
  r.content_type = "text/plain"
  for k, v in pairs(r:subprocess_env_table()) do r:puts("env\\t", k, "\\t", v, "\\n") end
  for k, v in pairs(r:notes_table()) do r:puts("notes\\t", k, "\\t", v, "\\n") end
  return apache2.OK
end
"""

# The module guide's CGI recipe (docs/module.md): a script reads the variables from its
# environment.
CGI_SCRIPT = """#!/usr/bin/python3
import json, os
print("Content-Type: application/json")
print()
print(json.dumps([[k, v] for k, v in os.environ.items() if k.startswith("ORVANE_")]))
"""


class Root:
    """A private ServerRoot: conf/, htdocs/ (with dump.lua and env.cgi), logs/, run/."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="orvane-httpd-")
        # The children run as an unprivileged user and must read the documents.
        os.chmod(self.path, 0o755)
        for d in ("conf", "htdocs", "logs", "run"):
            os.makedirs(os.path.join(self.path, d), mode=0o755)
        self.write("htdocs/dump.lua", LUA_DUMP)
        self.write("htdocs/env.cgi", CGI_SCRIPT, mode=0o755)
        self.port = free_port()
        self.port2 = free_port()

    def file(self, relative):
        return os.path.join(self.path, relative)

    def write(self, relative, text, mode=0o644):
        path = self.file(relative)
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def config(self, body, mpm=None, listen_second=False, load_module=True):
        """A whole configuration: the common part, then body. In body, {root}, {port} and
        {port2} stand for the folder and the two ports. load_module=False leaves loading
        mod_orvane to body."""
        mpm = mpm or MPM
        cgi = "cgid" if mpm != "prefork" else "cgi"
        user = ""
        if os.geteuid() == 0:
            user = "User nobody\nGroup %s\n" % _nobody_group()
        listen = "Listen 127.0.0.1:{port}\n"
        if listen_second:
            listen += "Listen 127.0.0.1:{port2}\n"
        common = (
            'ServerRoot "{root}"\n'
            "ServerName 127.0.0.1\n"
            'DefaultRuntimeDir "{root}/run"\n'
            'PidFile "{root}/run/httpd.pid"\n'
            "Mutex file:{root}/run default\n"
            + listen
            + "LoadModule mpm_%s_module %s/mod_mpm_%s.so\n" % (mpm, MODULES, mpm)
            + "".join("LoadModule %s_module %s/mod_%s.so\n" % (m, MODULES, m)
                      for m in ("authz_core", "authz_host", "setenvif", "rewrite",
                                "remoteip", "lua", cgi))
            # Loaded after mod_setenvif and mod_rewrite: the hook order must not depend on it.
            + ('LoadModule Orvane_module "%s"\n' % MODULE_FILE) * load_module
            + user
            + 'ScriptSock "{root}/run/cgid.sock"\n' * (cgi == "cgid")
            + 'ErrorLog "{root}/logs/error.log"\n'
            "LogLevel warn\n"
            "Timeout 10\n"
            "KeepAlive Off\n"
            + _mpm_limits(mpm)
            + 'DocumentRoot "{root}/htdocs"\n'
            '<Directory "{root}/htdocs">\n'
            "  Require all granted\n"
            "  AllowOverride None\n"
            "  Options +ExecCGI\n"
            "</Directory>\n"
            '<Files "dump.lua">\n  SetHandler lua-script\n</Files>\n'
            '<Files "env.cgi">\n  SetHandler cgi-script\n</Files>\n'
        )
        text = (common + body).replace("{root}", self.path)
        text = text.replace("{port2}", str(self.port2)).replace("{port}", str(self.port))
        return self.write("conf/httpd.conf", text)


def _nobody_group():
    try:
        import grp
        grp.getgrnam("nogroup")
        return "nogroup"
    except KeyError:
        return "#%d" % pwd.getpwnam("nobody").pw_gid


def _mpm_limits(mpm):
    if mpm == "prefork":
        return ("StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\n"
                "MaxRequestWorkers 16\n")
    return ("StartServers 1\nServerLimit 2\nThreadsPerChild 8\nMinSpareThreads 4\n"
            "MaxSpareThreads 16\nMaxRequestWorkers 16\n")


def run_apache(*arguments):
    """apache2 run to its end with arguments: (exit status, standard output, standard error)."""
    r = subprocess.run([APACHE] + list(arguments), capture_output=True, text=True,
                       timeout=60, env=_server_environment())
    return r.returncode, r.stdout, r.stderr


def config_test(root, body, mpm="event", load_module=True):
    """apache2 -t on a configuration: (exit status, standard output, standard error)."""
    return run_apache("-t", "-f", root.config(body, mpm=mpm, load_module=load_module))


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def tables(self):
        """The (environment, notes) that dump.lua wrote, as dicts."""
        env, notes = {}, {}
        for line in self.body.decode("utf-8", "replace").splitlines():
            table, name, value = line.split("\t", 2)
            (env if table == "env" else notes)[name] = value
        return env, notes


def http_request(address, port, path, host=None, headers=(), method="GET"):
    """One request to address (IPv4 or IPv6) and port, with exactly the headers given (and
    Host): a Response."""
    connection = http.client.HTTPConnection(address, port, timeout=10)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", host or "127.0.0.1")
        for name, value in headers:
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        return Response(response.status, dict(response.getheaders()), response.read())
    finally:
        connection.close()


class Httpd:
    """One running apache2 in the foreground as our child, with its own configuration."""

    def __init__(self, root, body, mpm=None, listen_second=False, limits=(), conf=None,
                 load_module=True, shm=None):
        """limits: (resource, soft limit) pairs set in the server before it starts. conf: a
        whole configuration written elsewhere (the demo's), used instead of root.config(body);
        its logs, pid file and port must be root's. load_module=False: a server without
        mod_orvane (a peer's own). shm: mount options of a tmpfs of the server's own over
        /dev/shm ("size=1m,nr_inodes=8"), in a mount namespace of its own, so that a test can
        fill it without touching the machine's; shm_path() reaches it."""
        self.root = root
        self.limits = limits
        self.shm = shm
        self.conf = conf or root.config(body, mpm=mpm, listen_second=listen_second,
                                        load_module=load_module)
        self.error_log = root.file("logs/error.log")
        self.pid_file = root.file("run/httpd.pid")
        self.process = None
        self._log_offset = 0

    def start(self, timeout=20):
        out = open(self.root.file("logs/stdout.log"), "w")
        command = [APACHE, "-f", self.conf, "-DFOREGROUND"]
        if self.shm is not None:
            # unshare and sh each exec the next: apache2 keeps the process id started here.
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -t tmpfs -o "$0",mode=1777 orvane-test /dev/shm && exec "$@"',
                       self.shm] + command
        self.process = subprocess.Popen(
            command, stdout=out, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, preexec_fn=functools.partial(_prepare_server, self.limits),
            env=_server_environment(),
            # prefork ends its children by signalling its whole process group.
            start_new_session=True)
        out.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("apache2 exited with %d:\n%s\n%s" % (
                    self.process.returncode, self._read(self.root.file("logs/stdout.log")),
                    self._read(self.error_log)))
            if self._ready():
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("apache2 did not come up in %ds" % timeout)

    def _ready(self):
        if self.pid() != self.process.pid or self.generations() < 1:
            return False
        try:
            socket.create_connection(("127.0.0.1", self.root.port), timeout=1).close()
            return True
        except OSError:
            return False

    @staticmethod
    def _read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def pid(self):
        try:
            return int(self._read(self.pid_file).strip() or 0)
        except ValueError:
            return 0

    def generations(self):
        """How many times the server has finished reading a configuration and serves."""
        return self._read(self.error_log).count("resuming normal operations")

    def stop(self, timeout=20):
        """Stops the server by the process id in its pid file and waits for it to end."""
        if self.process is None or self.process.poll() is not None:
            return
        pid = self.pid() or self.process.pid
        os.kill(pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=timeout)
            raise RuntimeError("apache2 did not stop on SIGTERM")

    def shm_path(self, relative=""):
        """A path in the server's /dev/shm (its own with shm, else the machine's)."""
        base = "/dev/shm" if self.shm is None else "/proc/%d/root/dev/shm" % self.process.pid
        return os.path.join(base, relative) if relative else base

    def remount_shm(self, options):
        """Changes the mount options of the server's own /dev/shm ("nr_inodes=64")."""
        subprocess.run(["nsenter", "--target", str(self.process.pid), "--mount", "mount", "-o",
                        "remount," + options, "/dev/shm"], check=True, capture_output=True)

    def graceful(self, timeout=20, sig=signal.SIGUSR1):
        """A graceful restart (SIGUSR1 to the parent; SIGHUP: a restart); returns once the new
        generation serves."""
        before = self.generations()
        os.kill(self.pid(), sig)
        deadline = time.monotonic() + timeout
        while self.generations() <= before:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("no new generation after SIGUSR1:\n" +
                                   self._read(self.error_log))
            time.sleep(0.05)

    def request(self, path="/dump.lua", host=None, headers=(), port=None, method="GET"):
        return http_request("127.0.0.1", port or self.root.port, path, host=host,
                            headers=headers, method=method)

    def tables(self, host=None, headers=(), port=None):
        response = self.request("/dump.lua", host=host, headers=headers, port=port)
        if response.status != 200:
            raise AssertionError("GET /dump.lua on %s: %d %r" % (host, response.status,
                                                                 response.body[:200]))
        return response.tables()

    def new_log_lines(self):
        with open(self.error_log, errors="replace") as f:
            f.seek(self._log_offset)
            text = f.read()
            self._log_offset = f.tell()
        return [line for line in text.splitlines() if line.strip()]

    def unexpected_log_lines(self, expected=()):
        """Lines logged since the last call that are neither routine nor expected."""
        return unexpected_lines(self.new_log_lines(), expected)

    def parent_descriptors_to(self, path):
        """How many descriptors of the parent process name path (or its replaced versions)."""
        fd_dir = "/proc/%d/fd" % self.pid()
        count = 0
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target == path or target == path + " (deleted)":
                count += 1
        return count
