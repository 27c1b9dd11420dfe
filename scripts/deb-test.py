#!/usr/bin/env python3
"""The packages as a user installs them: installs libapache2-mod-orvane, orvane-tools,
liborvane1, liborvane-dev and python3-orvane from DIR (make deb's build-deb/) into this
machine with apt-get; builds the C example of docs/engine.md with its pkg-config line as C
and as C++ and runs it, runs its Python example with the installed module, and checks that
the links of the installed guides reach installed files; runs `a2enmod orvane`,
builds a database with the installed orvane-build, starts the system's apache2 (its binary,
its ServerRoot /etc/apache2 and its mods-enabled) on 127.0.0.1 on a free port and checks one
request's variables against the installed orvane-lookup; runs the installed orvane-update
on a local source and checks its systemd units (installed, not enabled). Then purges the packages and
checks that none of their files is left, that /etc/apache2 and /var/lib/apache2 are exactly
as before, and that apache2 still starts.

    scripts/deb-test.py DIR

The server reads a configuration file of its own (in a temporary folder) that includes the
system's mods-enabled/*.load and *.conf but not ports.conf or sites-enabled: nothing listens
on port 80, and no file of the system's configuration is changed, other than by a2enmod and
the packages themselves. Needs root (runs apt-get through sudo otherwise).
"""

import fcntl
import glob
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

PACKAGES = ["libapache2-mod-orvane", "orvane-tools", "liborvane1", "liborvane-dev",
            "python3-orvane"]
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What orvane-tools makes for orvane-update's configuration and the databases.
FOLDERS = ["/etc/orvane", "/var/lib/orvane"]
APACHE = "/usr/sbin/apache2"
WATCHED = ["/etc/apache2", "/var/lib/apache2"]
SUDO = [] if os.geteuid() == 0 else ["sudo"]
APT = SUDO + ["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q"]
LOCK = "/run/lock/orvane-deb-test.lock"

# Loopback is what the request comes from; the database says so in every field of type 26
# that a test can tell apart.
CSV_ROWS = [
    ["0.0.0.0", "127.0.0.0", "US", "United States", "California", "Mountain View"],
    ["127.0.0.1", "127.0.0.1", "ZZ", "Loopback Land", "Local Region", "Local City"],
    ["127.0.0.2", "255.255.255.255", "DE", "Germany", "Berlin", "Berlin"],
]
NAMES = None  # the variables, in the module's order: from orvane-lookup --json


def run(command, check=True, **kwargs):
    print("+ " + " ".join(command), flush=True)
    return subprocess.run(command, check=check, text=True, **kwargs)


def output(command):
    return subprocess.run(command, check=True, text=True, capture_output=True).stdout


def package_state(package):
    """dpkg's status abbreviation ("ii", "rc", ...), or "" when dpkg knows nothing of it."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package],
                       capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


def snapshot(roots):
    """Every path under roots with its type, mode, owner and content (or link target)."""
    entries = {}
    for root in roots:
        if not os.path.lexists(root):
            continue
        for folder, dirs, files in os.walk(root):
            for name in sorted(dirs + files):
                path = os.path.join(folder, name)
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    what = "link " + os.readlink(path)
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        what = "file " + hashlib.sha256(f.read()).hexdigest()
                else:
                    what = "dir"
                entries[path] = "%s %o %d:%d" % (what, st.st_mode, st.st_uid, st.st_gid)
    return entries


# The folders of a2enmod's state that the first a2enmod or a2dismod on a machine creates
# (and no purge removes): made by apache2's tools, not by our packages.
A2ENMOD_STATE = re.compile(r"^/var/lib/apache2/module/(en|dis)abled_by_(admin|maint)$")


def differences(before, after):
    lines = []
    for path in sorted(set(before) | set(after)):
        if path not in before and A2ENMOD_STATE.match(path) and \
                after[path].startswith("dir ") and not os.listdir(path):
            continue
        if before.get(path) != after.get(path):
            lines.append("%s: %s -> %s" % (path, before.get(path, "absent"),
                                          after.get(path, "absent")))
    return lines


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def apache_environment(folder):
    """The system's /etc/apache2/envvars, with the run, lock and log folders in ours."""
    script = ("set -a; . /etc/apache2/envvars; "
              "APACHE_RUN_DIR={0}/run APACHE_PID_FILE={0}/run/apache2.pid "
              "APACHE_LOCK_DIR={0}/lock APACHE_LOG_DIR={0}/logs; env -0").format(folder)
    text = subprocess.run(["sh", "-c", script], check=True, capture_output=True).stdout
    env = {}
    for item in text.decode().split("\0"):
        if "=" in item:
            name, value = item.split("=", 1)
            env[name] = value
    return env


class Server:
    """The system's apache2 with a configuration file of our own, in the foreground as our
    child; stopped by its process id."""

    def __init__(self, folder, body):
        self.folder = folder
        self.port = free_port()
        self.conf = os.path.join(folder, "apache2.conf")
        self.env = apache_environment(folder)
        with open(self.conf, "w") as f:
            f.write(
                "ServerRoot /etc/apache2\n"
                "ServerName 127.0.0.1\n"
                "DefaultRuntimeDir ${APACHE_RUN_DIR}\n"
                "PidFile ${APACHE_PID_FILE}\n"
                "Mutex file:${APACHE_LOCK_DIR} default\n"
                "User ${APACHE_RUN_USER}\nGroup ${APACHE_RUN_GROUP}\n"
                "ErrorLog ${APACHE_LOG_DIR}/error.log\n"
                "LogLevel warn\n"
                "Listen 127.0.0.1:%d\n"
                "IncludeOptional mods-enabled/*.load\n"
                "IncludeOptional mods-enabled/*.conf\n"
                "DocumentRoot %s/htdocs\n"
                "<Directory %s/htdocs>\n  Require all granted\n</Directory>\n"
                % (self.port, folder, folder) + body)
        self.process = None

    def test_config(self):
        return subprocess.run([APACHE, "-d", "/etc/apache2", "-f", self.conf, "-t"],
                              env=self.env, capture_output=True, text=True)

    def start(self):
        for d in ("run", "lock", "logs"):
            os.makedirs(os.path.join(self.folder, d), exist_ok=True)
        self.process = subprocess.Popen(
            [APACHE, "-d", "/etc/apache2", "-f", self.conf, "-DFOREGROUND"], env=self.env,
            stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("apache2 exited with %d: %s" % (
                    self.process.returncode, self.error_log()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("apache2 did not come up: " + self.error_log())

    def error_log(self):
        try:
            with open(os.path.join(self.folder, "logs", "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=30)
            raise RuntimeError("apache2 did not stop on SIGTERM")


def wait_for_line(path, count):
    """The log file's lines once it has count of them (the server writes them after the
    response)."""
    deadline = time.monotonic() + 20
    while True:
        lines = []
        if os.path.exists(path):
            with open(path) as f:
                lines = f.read().splitlines()
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.1)


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print("ok: " + message, flush=True)


def installed_files(package):
    """The files (not folders) that dpkg lists for an installed package."""
    return [p for p in output(["dpkg-query", "-L", package]).splitlines()
            if p.startswith("/") and os.path.lexists(p) and not os.path.isdir(p)]


def serve_and_check(folder):
    """a2enmod, a database from the installed orvane-build, one request's variables."""
    db = os.path.join(folder, "geo.bin")
    csv = os.path.join(folder, "geo.csv")
    with open(csv, "w") as f:
        f.write("from,to,country_short,country_long,region,city\n")
        f.writelines(",".join(row) + "\n" for row in CSV_ROWS)
    run(["/usr/bin/orvane-build", "--type", "3", csv, db])
    os.chmod(db, 0o644)
    lookup = json.loads(output(["/usr/bin/orvane-lookup", "--json", db, "127.0.0.1"]))
    # The range and the continent, which the module publishes only when OrvaneVariables
    # names them.
    network = lookup.pop("ORVANE_NETWORK", None)
    continent = lookup.pop("ORVANE_CONTINENT_CODE", None)
    names = list(lookup)
    check(len(names) == 26 and lookup["ORVANE_COUNTRY_SHORT"] == "ZZ"
          and network == "127.0.0.1/32" and continent == "-",
          "the installed orvane-lookup answers from the installed orvane-build's database")

    check(not os.path.lexists("/etc/apache2/mods-enabled/orvane.load"),
          "the module is not enabled by installing it")
    run(SUDO + ["a2enmod", "orvane"])
    check(os.path.islink("/etc/apache2/mods-enabled/orvane.load"), "a2enmod orvane enabled it")

    # One log line of every variable, tab-separated, and access rules on the country.
    log = os.path.join(folder, "logs", "variables.log")
    body = (
        "<IfModule !Orvane_module>\n  Error \"mod_orvane is not loaded\"\n</IfModule>\n"
        "OrvaneEnable On\n"
        "OrvaneDBFile %s\n"
        "LogFormat \"%s\" variables\n"
        "CustomLog %s variables\n"
        "SetEnvIf ORVANE_COUNTRY_SHORT ^ZZ$ FromLoopbackLand\n"
        "<Location /zz-only>\n  Require env FromLoopbackLand\n</Location>\n"
        "<Location /de-only>\n  Require env FromGermany\n</Location>\n"
        "<Location /zz-rule>\n  Require orvane-country ZZ\n</Location>\n"
        "<Location /de-rule>\n  Require orvane-country DE\n</Location>\n"
        % (db, "\\t".join("%%{%s}e" % n for n in names), log))
    for name in ("index.html", "zz-only", "de-only", "zz-rule", "de-rule"):
        with open(os.path.join(folder, "htdocs", name), "w") as f:
            f.write("hello\n")
    server = Server(folder, body)
    server.start()
    try:
        status, _ = server.get("/index.html")
        check(status == 200, "GET / through the system's apache2 with mod_orvane: 200")
        check(server.get("/zz-only")[0] == 200, "Require env on ORVANE_COUNTRY_SHORT lets in")
        check(server.get("/de-only")[0] == 403, "... and keeps out another country")
        check(server.get("/zz-rule")[0] == 200 and server.get("/de-rule")[0] == 403,
              "Require orvane-country lets in ZZ and keeps out DE")
        lines = wait_for_line(log, 6)
    finally:
        server.stop()
    published = dict(zip(names, lines[0].split("\t"))) if lines else {}
    check(published == lookup, "the request's 26 variables are orvane-lookup's answer: %s" %
          {k: published.get(k) for k in ("ORVANE_IP", "ORVANE_COUNTRY_SHORT", "ORVANE_CITY")})
    bad = [line for line in server.error_log().splitlines()
           if re.search(r":(error|crit|alert|emerg)\]", line) and
           "AH01630:" not in line]  # the refused /de-only and /de-rule
    check(not bad, "no error in the server's log %s" % (bad or ""))


def update_and_check(folder):
    """The installed orvane-update, with a local source, builds what the installed
    orvane-build builds, then finds nothing changed; its systemd units are installed, sound
    and not enabled."""
    config = os.path.join(folder, "update.conf")
    updated = os.path.join(folder, "updated.bin")
    with open(config, "w") as f:
        f.write("[update]\ncache-directory = %s/cache\n\n[geo]\noutput = %s\n"
                "source = %s/geo.csv\noptions = --type 3\n" % (folder, updated, folder))
    first = run(["/usr/bin/orvane-update", "--config", config], check=False)
    second = run(["/usr/bin/orvane-update", "--config", config], check=False)
    check((first.returncode, second.returncode) == (3, 0),
          "the installed orvane-update replaces (3), then finds nothing changed (0)")
    with open(updated, "rb") as a, open(os.path.join(folder, "geo.bin"), "rb") as b:
        check(a.read() == b.read(), "... with the database the installed orvane-build writes")
    units = ["/lib/systemd/system/orvane-update." + kind for kind in ("service", "timer", "path")]
    check(all(os.path.isfile(u) for u in units), "orvane-update's systemd units are installed")
    wants = glob.glob("/etc/systemd/system/*.wants/orvane-update.*")
    check(not wants, "... and not enabled %s" % (wants or ""))
    if shutil.which("systemd-analyze"):
        verified = run(["systemd-analyze", "verify", "--man=no"] + units, check=False,
                       capture_output=True)
        check(verified.returncode == 0 and not verified.stderr.strip(),
              "systemd-analyze verify finds nothing wrong in them %s" % verified.stderr)


def code_block(language, containing):
    """The first fenced block of language in docs/engine.md that holds containing."""
    with open(os.path.join(SOURCE, "docs", "engine.md")) as f:
        blocks = re.findall(r"^```%s\n(.*?)^```$" % language, f.read(), re.S | re.M)
    return next(b for b in blocks if containing in b)


def library_and_python_check(folder):
    """The engine guide's C example built as it says, with the installed headers, library
    and orvane.pc, as C and as C++; its Python example with the installed module; both on
    a database of the installed orvane-build."""
    work = os.path.join(folder, "library")
    os.makedirs(work)
    with open(os.path.join(work, "city.csv"), "w") as f:
        f.write("8.8.8.0,8.8.8.255,US,United States,California,Mountain View\n")
    run(["/usr/bin/orvane-build", "--type", "3", os.path.join(work, "city.csv"),
         os.path.join(work, "city.bin")], stdout=subprocess.DEVNULL)
    with open(os.path.join(work, "example.c"), "w") as f:
        f.write(code_block("c", "Orvane_open_database"))
    commands = code_block("sh", "pkg-config --cflags --libs orvane")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PKG_CONFIG", "LD_"))}
    built = run(["sh", "-e", "-c", commands], cwd=work, env=env, capture_output=True,
                check=False)
    check(built.returncode == 0 and built.stdout == "8.8.8.8 US Mountain View\n",
          "the engine guide's example, built with `cc $(pkg-config --cflags --libs orvane)`, "
          "answers 8.8.8.8 %s" % (built.stdout + built.stderr).strip())
    cxx = run(["./example-cxx", "city.bin", "8.8.8.8"], cwd=work, env=env, capture_output=True,
              check=False)
    check(cxx.stdout == built.stdout, "... and built as C++ the same")
    linked = output(["ldd", os.path.join(work, "example")])
    found = re.search(r"liborvane\.so\.1 => ((/usr)?/lib/[^ ]*/liborvane\.so\.1) ", linked)
    check(found is not None and os.path.realpath(found.group(1)) in [
        os.path.realpath(f) for f in installed_files("liborvane1")],
          "... with the installed liborvane.so.1 %s" % (found.group(1) if found else linked))
    shown = run(["/usr/bin/python3", "-c", code_block("python", "import orvane")], cwd=work,
                env=env, capture_output=True, check=False)
    check(shown.returncode == 0 and "US Mountain View 8.8.8.0/24" in shown.stdout.splitlines(),
          "the guide's Python example runs with python3-orvane %s" % (shown.stdout + shown.stderr))
    where = output(["/usr/bin/python3", "-c", "import orvane; print(orvane.__file__)"]).strip()
    check(where.startswith("/usr/lib/python3/dist-packages/"), "... from " + where)


LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def guide_links_check(files):
    """Every relative link of an installed guide reaches an installed file."""
    broken = []
    guides = [f for f in files if f.startswith("/usr/share/doc/") and f.endswith(".md")]
    for guide in guides:
        with open(guide, encoding="utf-8") as f:
            for target in LINK.findall(f.read()):
                path = target.split("#")[0]
                if re.match(r"^[a-z][a-z0-9+.-]*:", target) or not path:
                    continue
                if not os.path.exists(os.path.join(os.path.dirname(guide), path)):
                    broken.append("%s: %s" % (guide, target))
    check(len(guides) >= 5 and not broken,
          "the links of the %d installed guides reach installed files %s" % (len(guides),
                                                                          broken or ""))


def plain_server_starts(folder):
    htdocs = os.path.join(folder, "htdocs")
    with open(os.path.join(htdocs, "index.html"), "w") as f:
        f.write("hello\n")
    server = Server(folder, "")
    server.start()
    try:
        return server.get("/index.html")[0] == 200
    finally:
        server.stop()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: deb-test.py DIR")
    debs = []
    for package in PACKAGES:
        found = sorted(glob.glob(os.path.join(sys.argv[1], package + "_*.deb")))
        if not found:
            sys.exit("no %s_*.deb in %s: run make deb" % (package, sys.argv[1]))
        debs.append(os.path.abspath(found[-1]))
    # Two runs on one machine would install and purge under each other.
    os.makedirs(os.path.dirname(LOCK), exist_ok=True)
    lock = open(LOCK, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    for package in PACKAGES:
        if package_state(package) not in ("", "un", "pn"):
            sys.exit("%s is on this machine (%s): this test installs and purges it itself; "
                     "purge it first" % (package, package_state(package)))

    folder = tempfile.mkdtemp(prefix="orvane-deb-test-")
    os.chmod(folder, 0o755)  # the server's children read the database and documents
    os.makedirs(os.path.join(folder, "htdocs"))
    before = snapshot(WATCHED)
    made = [d for d in FOLDERS if not os.path.lexists(d)]  # the purge removes what it made
    files = []
    try:
        check(plain_server_starts(folder), "the system's apache2 serves before the install")
        run(APT + ["install", "--no-install-recommends"] + debs)
        for package in PACKAGES:
            check(package_state(package) == "ii", package + " is installed")
            files += installed_files(package)
        check("/usr/lib/apache2/modules/mod_orvane.so" in files and
              "/usr/bin/orvane-build" in files, "the packages hold the module and the tools")
        for page in ("orvane-build.1", "orvane-lookup.1", "orvane-update.1", "mod_orvane.8"):
            check(any(f.endswith("/" + page + ".gz") for f in files),
                  "manual page %s installed" % page)
        for package, guide in (("libapache2-mod-orvane", "module.md"),
                               ("orvane-tools", "tools.md")):
            doc = "/usr/share/doc/%s/%s" % (package, guide)
            check(doc in files or doc + ".gz" in files, "guide %s installed" % doc)
        check(all(os.path.isdir(d) for d in FOLDERS),
              "orvane-tools made %s" % " and ".join(FOLDERS))
        guide_links_check(files)
        library_and_python_check(folder)
        serve_and_check(folder)
        update_and_check(folder)
    finally:
        run(APT + ["purge"] + PACKAGES, check=False)
    for package in PACKAGES:
        check(package_state(package) in ("", "un", "pn"),
              "%s is purged (dpkg: %r)" % (package, package_state(package)))
    left = [f for f in files + made if os.path.lexists(f)]
    check(not left, "no file of the packages is left %s" % (left or ""))
    changed = differences(before, snapshot(WATCHED))
    check(not changed, "/etc/apache2 and /var/lib/apache2 are as before" +
          "".join("\n  " + line for line in changed))
    check(plain_server_starts(folder), "the system's apache2 still starts and serves")
    shutil.rmtree(folder, ignore_errors=True)
    print("deb-test: passed")


if __name__ == "__main__":
    main()
