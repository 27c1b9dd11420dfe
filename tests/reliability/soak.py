#!/usr/bin/env python3
"""Soak of mod_orvane in Debian's apache2, once per MPM (event and prefork):

1. Load: wrk for SOAK_SECONDS (default 60) with random client addresses in X-Forwarded-For
   (tests/harness/wrk_addresses.lua), while a checking client sends 2000 requests of its own and keeps
   every answer.
2. Restarts: SOAK_RESTARTS (default 50) graceful restarts with wrk (one connection per
   request, so every request is a whole one) and the checking client running throughout.
   Before every fifth restart the database is replaced by a new generation of it: by rename,
   and once rewritten in place over the same inode.

Every generation of the file differs from the others only in its region texts, which spell
the generation ("gen-007"). A checked answer is right when it equals, in all 26 variables,
what orvane-lookup --json gives for its address from the file of the generation it names,
and that generation is one the server may use for it: a configuration read no earlier than
the one before the request was sent and no later than its answer.

Prints the figures and exits 1 when any must-be-zero figure is not zero, or the parent's open
descriptors or resident memory grew. Paths come from the environment that CTest sets
(tests/reliability/CMakeLists.txt): ORVANE_MODULE_FILE, ORVANE_BUILD_TOOL, ORVANE_LOOKUP_TOOL.
"""

import http.client
import ipaddress
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import orvane_httpd as h  # tests/harness, on PYTHONPATH

SECONDS = int(os.environ.get("SOAK_SECONDS", "60"))
RESTARTS = int(os.environ.get("SOAK_RESTARTS", "50"))
SAMPLE = int(os.environ.get("SOAK_SAMPLE", "2000"))
LOOKUP_TOOL = os.environ.get("ORVANE_LOOKUP_TOOL", "")
REPLACE_EVERY = 5          # a new file before every fifth restart
# The middle replacement rewrites the file in place (restart 25 of 50).
IN_PLACE_AT = REPLACE_EVERY * max(1, (RESTARTS // REPLACE_EVERY + 1) // 2)
CHECK_THREADS = 4
RSS_SLACK_KIB = 2048       # a leaked image per restart would be many times this

HEADER_PREFIX = "X-Orvane-"
NOT_PUBLISHED = "(null)"  # what mod_headers writes for a variable nobody set
INVALID_TEXTS = ["1.2.3", "1.2.3.4, 5.6.7.8", "unknown", "1.1 proxy.example", "::ffff:1.2.3"]

IPV4_RANGES = 20000
IPV6_RANGES = 5000


def headers_config():
    """Every variable echoed as a response header."""
    return "".join('  Header always set %s%s "%%{%s}e"\n' % (HEADER_PREFIX, n[7:], n)
                   for n in h.NAMES)


MPM_LIMITS = {
    "event": ("ServerLimit 4\nStartServers 2\nThreadsPerChild 32\nThreadLimit 64\n"
              "MinSpareThreads 32\nMaxSpareThreads 128\nMaxRequestWorkers 128\n"),
    "prefork": ("ServerLimit 64\nStartServers 16\nMinSpareServers 8\nMaxSpareServers 32\n"
                "MaxRequestWorkers 64\n"),
}


def server_body(mpm, live):
    return ("LoadModule headers_module %s/mod_headers.so\n" % h.MODULES
            + "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 5\n"
            + "MaxConnectionsPerChild 0\n" + MPM_LIMITS[mpm]
            + "OrvaneEnable On\nOrvaneDBFile %s\nOrvaneDetectProxy On\nOrvaneSetMode ALL\n" % live
            + '<Location "/">\n' + headers_config() + "</Location>\n")


# --- the database generations --------------------------------------------------------------

def range_values(rng, i, generation):
    word = "%05d" % i
    return dict(
        country_short=rng.choice(["AU", "DE", "US", "JP", "BR", "ZA", "IN", "FR"]),
        country_long="Country " + word[:2], region="gen-%03d" % generation,
        city="city-" + word, latitude=round(rng.uniform(-90, 90), 4),
        longitude=round(rng.uniform(-180, 180), 4), zipcode=word, timezone="+01:00",
        isp="isp-" + word, domain="d%s.example" % word, netspeed="DSL", iddcode="49",
        areacode=word[:3], weatherstationcode="WS" + word, weatherstationname="ws " + word,
        mcc=word[:3], mnc=word[3:], mobilebrand="brand-" + word[:3],
        elevation=str(rng.randint(-100, 4000)), usagetype="ISP", addresstype="U",
        category="IAB" + word[:2], district="district-" + word, asn=str(64000 + i),
        **{"as": "as-" + word})


def ranges_of(generation):
    """The same ranges and values in every generation; only the region texts differ."""
    rng = random.Random(20261222)
    cuts4 = sorted(set([0] + rng.sample(range(1, 2 ** 32 - 1), IPV4_RANGES - 1)))
    cuts6 = sorted(set([0] + [rng.getrandbits(128) for _ in range(IPV6_RANGES - 1)]))
    ranges = []
    for cuts, top, text in ((cuts4, 2 ** 32 - 1, str),
                            (cuts6, 2 ** 128 - 1, lambda v: str(ipaddress.IPv6Address(v)))):
        for i, first in enumerate(cuts):
            last = cuts[i + 1] - 1 if i + 1 < len(cuts) else top
            ranges.append((text(first), text(last), range_values(rng, len(ranges), generation)))
    return ranges


def write_generation(folder, generation):
    return h.write_database(os.path.join(folder, "gen-%03d.bin" % generation), 26,
                            ranges_of(generation))


def install(generation_file, live, in_place):
    if in_place:
        # Same inode, same size, new bytes.
        with open(generation_file, "rb") as src, open(live, "r+b") as dst:
            dst.write(src.read())
            dst.truncate()
    else:
        temporary = live + ".new"
        shutil.copyfile(generation_file, temporary)
        os.chmod(temporary, 0o644)
        os.rename(temporary, live)


# --- requests ------------------------------------------------------------------------------

def random_address(rng):
    r = rng.randrange(100)
    if r < 70:
        return str(ipaddress.IPv4Address(rng.getrandbits(32)))
    if r < 90:
        return str(ipaddress.IPv6Address(rng.getrandbits(128)))
    if r < 95:
        return "::ffff:" + str(ipaddress.IPv4Address(rng.getrandbits(32)))
    return rng.choice(INVALID_TEXTS)


class Answer:
    __slots__ = ("sent", "answered", "address", "status", "variables", "error")


def ask(port, address):
    """One request on a connection of its own; the answer and when it was sent and came."""
    a = Answer()
    a.address, a.status, a.variables, a.error = address, 0, None, None
    a.sent = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/index.txt", headers={"X-Forwarded-For": address,
                                                         "Connection": "close"})
        response = connection.getresponse()
        response.read()
        a.status = response.status
        a.variables = {n: response.getheader(HEADER_PREFIX + n[7:]) for n in h.NAMES}
    except (OSError, http.client.HTTPException) as e:
        a.error = repr(e)
    finally:
        connection.close()
    a.answered = time.monotonic()
    return a


class Checker:
    """Threads that send checked requests until stopped, or until each has sent `limit`."""

    def __init__(self, port, seed, limit=None, pause=0.0):
        self.port, self.limit, self.pause = port, limit, pause
        self.answers = []
        self.stop_flag = threading.Event()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(seed + i,), daemon=True)
                        for i in range(CHECK_THREADS)]

    def run(self, seed):
        rng = random.Random(seed)
        mine = []
        while not self.stop_flag.is_set() and (self.limit is None or len(mine) < self.limit):
            mine.append(ask(self.port, random_address(rng)))
            time.sleep(self.pause)
        with self.lock:
            self.answers.extend(mine)

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def finish(self, stop=True):
        if stop:
            self.stop_flag.set()
        for t in self.threads:
            t.join()
        return self.answers


def expected_answers(database, addresses):
    """orvane-lookup --json's answer for each address: the 26 variables, or None."""
    r = subprocess.run([LOOKUP_TOOL, "--json", database], input="\n".join(addresses) + "\n",
                       capture_output=True, text=True, check=False)
    if r.returncode not in (0, 1):
        raise RuntimeError("orvane-lookup failed: " + r.stderr)
    out = {}
    for address, line in zip(addresses, r.stdout.splitlines()):
        record = json.loads(line)
        record.pop("ORVANE_NETWORK", None)  # not among the variables published by default
        record.pop("ORVANE_CONTINENT_CODE", None)
        out[address] = None if record.get("found") is False else record
    if len(out) != len(set(addresses)):
        raise RuntimeError("orvane-lookup answered %d of %d addresses" % (len(out),
                                                                           len(addresses)))
    return out


class Timeline:
    """Which database generation each configuration of the server reads, and when each
    configuration was asked for (the moment before its SIGUSR1)."""

    def __init__(self):
        self.asked = [float("-inf")]  # configuration 0: the start
        self.generation = [0]

    def add(self, moment, generation):
        self.asked.append(moment)
        self.generation.append(generation)

    def configuration_at(self, moment):
        return sum(1 for t in self.asked if t <= moment) - 1

    def allowed(self, answer):
        # A child of the configuration before may still take a request sent just after the
        # signal; nothing after the answer can have served it.
        low = max(0, self.configuration_at(answer.sent) - 1)
        high = self.configuration_at(answer.answered)
        return {self.generation[c] for c in range(low, high + 1)}


GENERATION = re.compile(r"^gen-(\d{3})$")


def check_answers(answers, timeline, files, wrong_examples):
    """Counts failed requests (no answer, or not 200) and wrong answers."""
    failed = wrong = 0
    by_generation = {}
    for a in answers:
        if a.error is not None or a.status != 200:
            failed += 1
            if len(wrong_examples) < 5:
                wrong_examples.append("%s: %s" % (a.address, a.error or a.status))
            continue
        region = a.variables["ORVANE_REGION"] or ""
        m = GENERATION.match(region)
        # Error results name no generation; they read the same in every file.
        by_generation.setdefault(int(m.group(1)) if m else None, []).append(a)
    for generation, group in by_generation.items():
        if generation is not None and generation not in files:
            wrong += len(group)
            continue
        database = files[0 if generation is None else generation]
        want = expected_answers(database, sorted({a.address for a in group}))
        for a in group:
            expected = want[a.address]
            if expected is None:
                expected = {n: NOT_PUBLISHED for n in h.NAMES}
            ok = a.variables == expected and (
                generation is None or generation in timeline.allowed(a))
            if not ok:
                wrong += 1
                if len(wrong_examples) < 5:
                    wrong_examples.append("%s: generation %s, allowed %s, got %s" % (
                        a.address, generation, sorted(timeline.allowed(a)),
                        {k: v for k, v in a.variables.items() if v != (expected or {}).get(k)}))
    return failed, wrong


# --- wrk -----------------------------------------------------------------------------------

class Wrk:
    def __init__(self, port, duration, connection_close):
        env = dict(os.environ, WRK_INVALID="1",
                   WRK_CONNECTION_CLOSE="1" if connection_close else "0")
        self.process = subprocess.Popen(
            ["wrk", "-t", "2", "-c", "32", "-d", "%ds" % duration, "--timeout", "10s",
             "-s", h.WRK_SCRIPT, "http://127.0.0.1:%d/index.txt" % port],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)

    def finish(self, interrupt=False):
        if interrupt and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        out, _ = self.process.communicate(timeout=60)
        figures = h.wrk_figures(out)
        if figures is None:
            raise RuntimeError("wrk gave no figures:\n" + out)
        return figures["requests"], figures["non2xx"], figures["errors"]


# --- the parent process --------------------------------------------------------------------

def parent_figures(server):
    pid = server.pid()
    descriptors = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))
    return descriptors, rss


def settle(server, seconds=3.0):
    """Lets the children of earlier configurations finish and go."""
    time.sleep(seconds)


# --- one MPM -------------------------------------------------------------------------------

def soak(mpm, files):
    root = h.Root()
    root.write("htdocs/index.txt", "ok\n")
    live = root.file("live.bin")
    install(files[0], live, in_place=False)
    server = h.Httpd(root, server_body(mpm, live), mpm=mpm)
    server.start()
    timeline = Timeline()
    examples = []
    figures = {}
    try:
        start_fds, start_rss = parent_figures(server)

        # 1. Load.
        wrk = Wrk(root.port, SECONDS, connection_close=False)
        per_thread = SAMPLE // CHECK_THREADS
        # Spread over most of the load phase.
        sample = Checker(root.port, 1, limit=per_thread,
                         pause=SECONDS * 0.8 / per_thread).start()
        load_answers = sample.finish(stop=False)
        load_requests, load_non2xx, load_errors = wrk.finish()
        load_failed, load_wrong = check_answers(load_answers, timeline, files, examples)
        before_fds, before_rss = parent_figures(server)

        # 2. Graceful restarts with requests running throughout.
        started = time.monotonic()
        wrk = Wrk(root.port, 3600, connection_close=True)
        checker = Checker(root.port, 1000).start()
        generation = 0
        for k in range(1, RESTARTS + 1):
            if k % REPLACE_EVERY == 0:
                generation += 1
                install(files[generation], live, in_place=(k == IN_PLACE_AT))
                # The running configuration must keep answering from its own image.
                time.sleep(0.3)
            timeline.add(time.monotonic(), generation)
            server.graceful()
            time.sleep(0.2)
        time.sleep(1.0)
        restart_answers = checker.finish()
        restart_requests, restart_non2xx, restart_errors = wrk.finish(interrupt=True)
        restart_seconds = time.monotonic() - started
        restart_failed, restart_wrong = check_answers(restart_answers, timeline, files,
                                                      examples)
        settle(server)
        after_fds, after_rss = parent_figures(server)
    finally:
        server.stop()
    log = h.Httpd._read(server.error_log)
    crashes = [line for line in log.splitlines() if h.CRASH_LOG.search(line)]
    unexpected = server.unexpected_log_lines()
    root.remove()

    figures = dict(
        mpm=mpm, load_seconds=SECONDS, load_requests=load_requests,
        load_non2xx=load_non2xx, load_socket_errors=load_errors,
        sample=len(load_answers), sample_failed=load_failed, sample_wrong=load_wrong,
        restarts=RESTARTS, replacements=len(files) - 1,
        restart_seconds=round(restart_seconds, 1), restart_requests=restart_requests,
        restart_non2xx=restart_non2xx, restart_socket_errors=restart_errors,
        checked=len(restart_answers), checked_failed=restart_failed,
        checked_wrong=restart_wrong, crashed_children=len(crashes),
        unexpected_log_lines=len(unexpected), fds=(start_fds, before_fds, after_fds),
        rss_kib=(start_rss, before_rss, after_rss), examples=examples + crashes[:3] +
        unexpected[:3])
    return figures


def report(f):
    print("soak %(mpm)s: load %(load_seconds)ds: %(load_requests)d requests, non-2xx "
          "%(load_non2xx)d, socket errors %(load_socket_errors)d; sample %(sample)d checked "
          "against orvane-lookup: failed %(sample_failed)d, wrong %(sample_wrong)d" % f)
    print("soak %(mpm)s: %(restarts)d graceful restarts (%(replacements)d with a new file, one "
          "of them rewritten in place) in %(restart_seconds)ss: %(restart_requests)d "
          "requests, non-2xx %(restart_non2xx)d, socket errors %(restart_socket_errors)d; "
          "%(checked)d checked: failed %(checked_failed)d, wrong %(checked_wrong)d" % f)
    print("soak %s: crashed children %d, unexpected error log lines %d; parent fds %d at "
          "start, %d before restarts, %d after; parent RSS %d / %d / %d KiB" % (
              f["mpm"], f["crashed_children"], f["unexpected_log_lines"], *f["fds"],
              *f["rss_kib"]))
    for line in f["examples"]:
        print("  " + line)
    zero = ("load_non2xx", "load_socket_errors", "sample_failed", "sample_wrong",
            "restart_non2xx", "restart_socket_errors", "checked_failed", "checked_wrong",
            "crashed_children", "unexpected_log_lines")
    bad = [k for k in zero if f[k] != 0]
    if f["fds"][2] > f["fds"][1]:
        bad.append("parent descriptors grew")
    if f["rss_kib"][2] > f["rss_kib"][1] + RSS_SLACK_KIB:
        bad.append("parent RSS grew")
    return bad


def main():
    mpms = sys.argv[1:] or ["event", "prefork"]
    folder = os.path.join(os.environ.get("SOAK_BUILD", "build-soak"), "soak-data")
    os.makedirs(folder, exist_ok=True)
    print("soak: writing the database generations", flush=True)
    files = {g: write_generation(folder, g) for g in range(RESTARTS // REPLACE_EVERY + 1)}
    failures = []
    for mpm in mpms:
        bad = report(soak(mpm, files))
        failures += ["%s: %s" % (mpm, b) for b in bad]
    if failures:
        print("soak FAILED: " + "; ".join(failures))
        return 1
    print("soak passed: every must-be-zero figure is zero, no parent growth")
    return 0


if __name__ == "__main__":
    sys.exit(main())
