#!/usr/bin/python3
# orvane-update: keeps Orvane BIN databases current without hands. For each database of its
# configuration file (man orvane-update) it fetches the sources that changed, decompresses
# them, builds with orvane-build, checks the result with orvane-lookup --verify and against
# the file it replaces, and renames it into place; on any failure the old file stays as it
# was, byte for byte.
#
# Written in Python 3 (Debian's python3) rather than C++: the work is running other programs
# (curl, orvane-build, orvane-lookup) and moving files, which the standard library does with
# argument lists that never pass through a shell; gzip, JSON, locking and atomic renames are
# in it too, and an operator can read what the tool does before giving it root. Downloads go
# through Debian's curl command (TLS checked against the system's certificates, the proxy
# variables honoured): nothing is fetched by code of our own. curl hands the body over a pipe,
# and this program counts and decompresses it as it comes, so that max-size bounds an answer
# of any form (without a length, endless, a gzip bomb) before it is on disk. Downloaded bytes
# are only ever decompressed and read by orvane-build as data; nothing downloaded is run, and
# no URL or path of the configuration reaches a shell.
#
# Exit status: 0 nothing changed, 3 a database was replaced, 1 a failure (for any database;
# the others are still updated), 2 a bad command line.

import argparse
import configparser
import ctypes
import datetime
import errno
import fcntl
import hashlib
import json
import os
import re
import select
import shlex
import shutil
import stat
import signal
import subprocess
import sys
import tempfile
import time
import zlib

UNCHANGED, FAILED, USAGE, REPLACED = 0, 1, 2, 3
PROGRAM = "orvane-update"
# The project's version, written in by the build (tools/CMakeLists.txt).
VERSION = "@PROJECT_VERSION@"
DEFAULT_CONFIG = "/etc/orvane/update.conf"
DEFAULT_CACHE = "/var/cache/orvane/update"
DEFAULT_MAX_SIZE = 4 << 30
# A transfer slower than 10000 bytes a second over a minute is given up, and so is a source
# that takes more than 15 minutes in all (its tries and both months included).
DEFAULT_MIN_SPEED = (10000, 60)
DEFAULT_MAX_TIME = 900
GZIP_MAGIC = b"\x1f\x8b"
CHUNK = 1 << 20
READ = 1 << 16
# What a conditional request may send back: an entity tag and an HTTP date as the server
# gave them, refused when they could break the request line they are written into.
ETAG = re.compile(r'^(W/)?"[\x21\x23-\x7e]*"$')
HTTP_DATE = re.compile(r"^[A-Za-z]{3}, \d{2} [A-Za-z]{3} \d{4} \d{2}:\d{2}:\d{2} GMT$")
NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
SETTINGS_KEYS = {"cache-directory", "ca-file", "max-size", "min-speed", "max-time"}
DATABASE_KEYS = {"output", "source", "options"}
# The answers that a later try may get right, as curl's --retry takes them; the waits
# before the second and third tries.
TRANSIENT_STATUS = {408, 429, 500, 502, 503, 504}
RETRY_WAITS = (1, 2)


class Failure(Exception):
    """A reason one database (or the whole run) failed, printed as it is."""


def say(message):
    print(message, flush=True)


def complain(message):
    print("%s: %s" % (PROGRAM, message), file=sys.stderr, flush=True)


# ---- configuration ------------------------------------------------------------------------

def read_config(path):
    """(settings, databases) from the file, or Failure naming the problem."""
    parser = configparser.ConfigParser(interpolation=None, default_section="\0none",
                                       inline_comment_prefixes=None)
    parser.optionxform = str
    try:
        with open(path, encoding="utf-8") as f:
            parser.read_file(f)
    except OSError as e:
        raise Failure("%s cannot be read: %s" % (path, e.strerror))
    except (configparser.Error, UnicodeDecodeError) as e:
        raise Failure("%s: %s" % (path, str(e).replace("\n", " ")))

    settings = {"cache-directory": DEFAULT_CACHE, "ca-file": None, "max-size": DEFAULT_MAX_SIZE,
                "min-speed": DEFAULT_MIN_SPEED, "max-time": DEFAULT_MAX_TIME}
    databases = []
    for section in parser.sections():
        values = dict(parser.items(section))
        where = "%s: [%s]" % (path, section)
        known = SETTINGS_KEYS if section == "update" else DATABASE_KEYS
        unknown = sorted(set(values) - known)
        if unknown:
            raise Failure("%s: unknown key %s (known: %s)" % (where, unknown[0],
                                                             ", ".join(sorted(known))))
        if section == "update":
            settings.update({k: v.strip() for k, v in values.items()})
            continue
        databases.append(database_entry(section, values, where))
    for key in ("cache-directory", "ca-file"):
        if settings[key] is not None and not os.path.isabs(settings[key]):
            raise Failure("%s: [update] %s must be an absolute path" % (path, key))
    settings["max-size"] = positive_numbers(settings["max-size"], 1, path, "max-size",
                                            "a number of bytes above 0")[0]
    settings["min-speed"] = positive_numbers(settings["min-speed"], 2, path, "min-speed",
                                             "BYTES SECONDS, two numbers above 0")
    settings["max-time"] = positive_numbers(settings["max-time"], 1, path, "max-time",
                                            "a number of seconds above 0")[0]
    if not databases:
        raise Failure("%s names no database" % path)
    return settings, databases


def positive_numbers(value, count, path, key, what):
    """The count whole numbers above 0 of a setting's value (a default is given as numbers
    already), or Failure naming the key."""
    words = value if isinstance(value, (int, tuple)) else value.split()
    words = words if isinstance(words, (list, tuple)) else [words]
    try:
        numbers = tuple(int(w) for w in words)
        if len(numbers) != count or min(numbers) <= 0:
            raise ValueError
    except ValueError:
        raise Failure("%s: [update] %s must be %s" % (path, key, what))
    return numbers


def database_entry(name, values, where):
    if not NAME.match(name):
        raise Failure("%s: a database name is letters, digits, '.', '_' and '-'" % where)
    output = values.get("output", "").strip()
    if not os.path.isabs(output):
        raise Failure("%s: output must be an absolute path" % where)
    sources = [line.strip() for line in values.get("source", "").splitlines() if line.strip()]
    if not sources:
        raise Failure("%s: no source" % where)
    for source in sources:
        if source.startswith("https://"):
            continue
        if "://" in source:
            raise Failure("%s: %s: a source is an https:// URL or an absolute path" %
                          (where, source))
        if not os.path.isabs(source):
            raise Failure("%s: %s: a local source must be an absolute path" % (where, source))
    try:
        options = shlex.split(values.get("options", ""), comments=True)
    except ValueError as e:
        raise Failure("%s: options: %s" % (where, e))
    return {"name": name, "output": os.path.normpath(output), "sources": sources,
            "options": options}


def month_candidates(url, today):
    """The URLs to try for a source whose name holds {year} and {month}: this month's, then
    last month's (a provider publishes some time into the month); other URLs as they are."""
    if "{year}" not in url and "{month}" not in url:
        return [url]
    first = today.replace(day=1)
    previous = (first - datetime.timedelta(days=1)).replace(day=1)
    return [url.replace("{year}", "%04d" % d.year).replace("{month}", "%02d" % d.month)
            for d in (first, previous)]


# ---- files --------------------------------------------------------------------------------

def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest()


def sync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def remove_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def write_json(path, value):
    temporary = path + ".new"
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=1, sort_keys=True)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        # SIGTERM ends a run with SystemExit wherever it is, this write included.
        remove_quietly(temporary)
        raise


def read_state(path):
    try:
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
        if isinstance(state, dict) and isinstance(state.get("sources"), dict):
            return state
    except (OSError, ValueError):
        pass
    return {"sources": {}, "built": None}


def describe(e):
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return str(e) or type(e).__name__


def bounded(chunks, max_size, what, digest):
    """The chunks as they come, added to digest; Failure as soon as they pass max_size."""
    received = 0
    for chunk in chunks:
        received += len(chunk)
        if received > max_size:
            raise Failure("%s: over max-size (%d bytes)" % (what, max_size))
        digest.update(chunk)
        yield chunk


def gunzipped(chunks):
    """The decompressed bytes of gzip data, members one after another (with the zero padding
    gzip allows between them), at most CHUNK bytes at a time: a few bytes of a gzip bomb
    never become a large buffer. EOFError when the data ends inside a member, zlib.error
    when it is damaged (the members' CRC and length are checked)."""
    decoder = None
    for data in chunks:
        while data or decoder is not None:
            if decoder is None:
                data = data.lstrip(b"\0")
                if not data:
                    break
                decoder = zlib.decompressobj(wbits=31)
            piece = decoder.decompress(data, CHUNK)
            if piece:
                yield piece
            if decoder.eof:
                data, decoder = decoder.unused_data, None
                continue
            data = decoder.unconsumed_tail
            if not data and len(piece) < CHUNK:
                break  # the decoder wants more input; a full piece may have more behind it
    if decoder is not None:
        raise EOFError("the gzip data ends early")


def unpack(chunks, target, max_size, what):
    """Writes chunks to target as they come, decompressed when they are gzip data; returns
    (the sha256 of the bytes as they came, the bytes written). Failure as soon as the bytes
    as they came or those decompressed pass max_size, so that neither an endless answer nor
    a gzip bomb gets further than that, or when the gzip data is damaged or cut short."""
    digest = hashlib.sha256()
    chunks = bounded(chunks, max_size, what, digest)
    head = b""
    for chunk in chunks:
        head += chunk
        if len(head) >= len(GZIP_MAGIC):
            break
    pieces = [head] if head else []
    written = 0
    try:
        with open(target, "wb") as out:
            for piece in (gunzipped(chain(pieces, chunks)) if head.startswith(GZIP_MAGIC)
                          else chain(pieces, chunks)):
                written += len(piece)
                if written > max_size:
                    raise Failure("%s: over max-size (%d bytes) when decompressed" %
                                  (what, max_size))
                out.write(piece)
            out.flush()
            os.fsync(out.fileno())
    except (EOFError, zlib.error) as e:
        raise Failure("%s: damaged or cut short (%s)" % (what, describe(e)))
    except OSError as e:
        raise Failure("%s: %s cannot be written: %s" % (what, target, describe(e)))
    return digest.hexdigest(), written


def chain(first, rest):
    yield from first
    yield from rest


# ---- the programs it runs -----------------------------------------------------------------
#
# Every program (curl, orvane-build, orvane-lookup) dies with this one, however this one
# ends: it asks the kernel for SIGKILL when its parent goes (PR_SET_PDEATHSIG, kept across
# exec). The one running is also recorded in the database's cache folder, and the next run
# ends it if it still runs after all, before removing the files it was writing.

PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


def tied_to(parent):
    """What a child does before it runs its program: asks to be killed when parent dies,
    and ends at once when parent died before it could ask."""
    def tie():
        if LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(127)
    return tie


def identity_of(pid):
    """[start time in clock ticks since boot, boot id] of a running process, which no other
    process shares; None when it is gone (or a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open("/proc/sys/kernel/random/boot_id") as f:
            boot = f.read().strip()
        if fields[0] in ("Z", "X"):
            return None
        return [int(fields[19]), boot]
    except (OSError, IndexError, ValueError):
        return None


def start(command, folder, **streams):
    """The running process of command (OSError when it cannot be run), tied to this one and
    recorded in folder."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                               preexec_fn=tied_to(os.getpid()), **streams)
    try:
        write_json(os.path.join(folder, "child.json"),
                   {"pid": process.pid, "identity": identity_of(process.pid),
                    "program": os.path.basename(command[0])})
    except OSError:
        finish(process, folder)
        raise
    return process


def finish(process, folder):
    """Ends process if it still runs, reaps it and drops its record."""
    if process.poll() is None:
        process.kill()
    process.wait()
    remove_quietly(os.path.join(folder, "child.json"))


def end_leftover(folder, label):
    """Ends the program that an earlier run recorded in folder when that same process still
    runs (the earlier run was killed, and the program outlived it)."""
    path = os.path.join(folder, "child.json")
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
        pid, identity = record["pid"], record["identity"]
    except FileNotFoundError:
        return
    except (OSError, ValueError, KeyError, TypeError):
        remove_quietly(path)
        return
    if isinstance(pid, int) and pid > 1 and identity and identity_of(pid) == identity:
        complain("%s: ending %s (process %d), which an earlier run left running" % (
            label, record.get("program", "a program"), pid))
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while identity_of(pid) == identity and time.monotonic() < deadline:
            time.sleep(0.05)
    remove_quietly(path)


def run_tool(command, folder, label, what):
    """The standard output of orvane-build or orvane-lookup; Failure with the program's own
    message (its last line that names it, else its last line) when it fails."""
    try:
        process = start(command, folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        text=True, errors="replace")
    except OSError as e:
        raise Failure("%s: %s cannot be run: %s" % (label, command[0], describe(e)))
    try:
        out, err = process.communicate()
    finally:
        finish(process, folder)
    if process.returncode != 0:
        prefix = os.path.basename(command[0]) + ": "
        lines = (err.strip() or out.strip()).splitlines()
        own = [l for l in lines if l.startswith(prefix)]
        line = (own or lines or ["exit status %d" % process.returncode])[-1]
        raise Failure("%s: %s: %s" % (label, what, line[len(prefix):]
                                      if line.startswith(prefix) else line))
    return out


# ---- fetching -----------------------------------------------------------------------------

def last_response(path):
    """(status, header fields with lower-case names) of the last response in curl's
    --dump-header file, after any redirects; (None, {}) when no answer came."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    except OSError:
        return None, {}
    blocks = [b for b in re.split(r"\r?\n\r?\n", text) if b.startswith("HTTP/")]
    if not blocks:
        return None, {}
    lines = blocks[-1].splitlines()
    fields = {}
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if colon:
            fields[name.strip().lower()] = value.strip()
    status = lines[0].split()
    return (int(status[1]) if len(status) > 1 and status[1].isdigit() else None), fields


def curl_command(url, known, settings, headers_file, seconds_left):
    speed, period = settings["min-speed"]
    command = ["curl", "-q", "--silent", "--show-error", "--globoff", "--fail",
               "--proto", "=https", "--proto-redir", "=https", "--location", "--max-redirs", "5",
               "--connect-timeout", "%.3f" % max(min(30, seconds_left), 0.001),
               "--speed-limit", str(speed), "--speed-time", str(period),
               "--max-filesize", str(settings["max-size"]),
               "--user-agent", PROGRAM, "--output", "-", "--dump-header", headers_file]
    if settings["ca-file"]:
        command += ["--cacert", settings["ca-file"]]
    if known.get("etag") and ETAG.match(known["etag"]):
        command += ["--header", "If-None-Match: " + known["etag"]]
    if known.get("last-modified") and HTTP_DATE.match(known["last-modified"]):
        command += ["--header", "If-Modified-Since: " + known["last-modified"]]
    return command + ["--url", url]


def piped(pipe, deadline, what, settings, stream):
    """The bytes of pipe as they come, until it ends (stream["ended"] is then set); Failure
    when the deadline passes first."""
    fd = pipe.fileno()
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            if time.monotonic() >= deadline:
                raise Failure("%s: given up after %d s (max-time)" % (what, settings["max-time"]))
            continue
        chunk = os.read(fd, READ)
        if not chunk:
            stream["ended"] = True
            return
        yield chunk


def curl_failure(url, status, errors, settings):
    """The Failure of a curl run that ended with status, from its standard error."""
    if status == 63:
        return Failure("%s: over max-size (%d bytes)" % (url, settings["max-size"]))
    if status == 28 and "too slow" in errors:
        return Failure("%s: given up: less than %d bytes a second over %d s (min-speed)" % (
            (url,) + settings["min-speed"]))
    # curl's own line ("curl: (7) Failed to connect ..."); advice lines may follow it.
    lines = [l for l in errors.splitlines() if l.startswith("curl: (")]
    return Failure("%s cannot be fetched: %s" % (
        url, lines[0] if lines else "curl exited with %d" % status))


def fetch_once(url, target, known, settings, work, deadline, folder):
    """(status, header fields, (digest, size) of the body) of one GET of url, the body
    unpacked into target while it comes; Failure when no answer came whole."""
    headers_file, errors_file = os.path.join(work, "headers"), os.path.join(work, "errors")
    remove_quietly(headers_file)
    with open(errors_file, "w+", encoding="utf-8", errors="replace") as errors:
        try:
            process = start(curl_command(url, known, settings, headers_file,
                                         deadline - time.monotonic()),
                            folder, stdout=subprocess.PIPE, stderr=errors)
        except OSError as e:
            raise Failure("curl cannot be run: %s" % describe(e))
        stream, problem, body, timed_out = {"ended": False}, None, None, False
        try:
            try:
                body = unpack(piped(process.stdout, deadline, url, settings, stream), target,
                              settings["max-size"], url)
            except Failure as e:
                problem = e
            if stream["ended"]:  # curl closed the body: it is about to exit, with its reason
                process.wait(max(deadline - time.monotonic(), 0.001))
        except subprocess.TimeoutExpired:
            timed_out = True
            problem = problem or Failure("%s: given up after %d s (max-time)" % (
                url, settings["max-time"]))
        finally:
            finish(process, folder)
            process.stdout.close()
        errors.seek(0)
        text = errors.read()
    # curl's own reason comes first when it ended by itself: a transfer cut short makes
    # gzip data that ends early, but the cut is what happened.
    if stream["ended"] and not timed_out and process.returncode not in (0, 22):
        raise curl_failure(url, process.returncode, text, settings)
    if problem is not None:
        raise problem
    status, fields = last_response(headers_file)
    if status is None:
        raise Failure("%s: curl gave no HTTP status" % url)
    return status, fields, body


def fetch_url(template, entry, work, settings, folder):
    """Fetches the newest version of a URL source into work/input. Returns (url, what to
    record) when new bytes came, or (url, None) when the copy we hold is current."""
    deadline = time.monotonic() + settings["max-time"]
    target = os.path.join(work, "input")
    candidates = month_candidates(template, datetime.datetime.now(datetime.timezone.utc).date())
    for number, url in enumerate(candidates):
        known = entry if entry.get("url") == url and entry.get("input") else {}
        for wait in RETRY_WAITS + (None,):
            status, fields, body = fetch_once(url, target, known, settings, work, deadline,
                                              folder)
            if (status not in TRANSIENT_STATUS or wait is None or
                    time.monotonic() + wait >= deadline):
                break
            time.sleep(wait)
        if status == 304 and known:
            return url, None
        if status == 200:
            digest, size = body
            if size == 0:
                raise Failure("%s: the file is empty" % url)
            return url, {"etag": fields.get("etag"), "last-modified": fields.get("last-modified"),
                         "raw-sha256": digest}
        if status == 404 and number + 1 < len(candidates):
            continue  # this month's file is not published yet
        raise Failure("%s answered HTTP %d%s" % (url, status, "" if status != 304 else
                                                  " to a request that was not conditional"))
    raise Failure("%s: nothing to fetch" % template)


def file_chunks(path):
    try:
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(CHUNK), b""):
                yield chunk
    except OSError as e:
        raise Failure("%s cannot be read: %s" % (path, describe(e)))


def fetch_local(path, entry, work, settings):
    """Copies a local source into work/input when it changed since the copy we hold (a file
    that geoipupdate replaces by rename, say), so that the build reads one whole version."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise Failure("%s cannot be read: %s" % (path, describe(e)))
    signature = [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns]
    if entry.get("url") == path and entry.get("signature") == signature and entry.get("input"):
        return path, None
    digest, size = unpack(file_chunks(path), os.path.join(work, "input"), settings["max-size"],
                          path)
    if size == 0:
        raise Failure("%s: the file is empty" % path)
    return path, {"signature": signature, "raw-sha256": digest}


def input_name(index, url):
    """The cached input's name: the source's own file name (which orvane-build's messages
    then show), without .gz, behind the source's number."""
    name = re.sub(r"\.gz$", "", url.rstrip("/").rsplit("/", 1)[-1].split("?")[0])
    return "%d-%s" % (index, re.sub(r"[^A-Za-z0-9._-]", "_", name) or "source")


def refresh_source(index, source, state, folder, settings, label):
    """Brings the cached input of one source up to date; True when its bytes changed."""
    key = str(index)
    entry = state["sources"].get(key, {})
    if entry.get("source") != source:
        entry = {}
    if not os.path.exists(entry.get("input", "")):
        entry = {}
    work = tempfile.mkdtemp(prefix="fetch-", dir=folder)
    try:
        if source.startswith("https://"):
            url, fresh = fetch_url(source, entry, work, settings, folder)
        else:
            url, fresh = fetch_local(source, entry, work, settings)
        if fresh is None:
            return False
        input_path = entry.get("input")
        changed = fresh["raw-sha256"] != entry.get("raw-sha256")
        if changed:
            input_path = os.path.join(folder, input_name(index, url))
            os.replace(os.path.join(work, "input"), input_path)
            if entry.get("input") not in (None, input_path):
                remove_quietly(entry["input"])
        state["sources"][key] = dict(fresh, source=source, url=url, input=input_path)
        write_json(os.path.join(folder, "state.json"), state)
        return changed
    except Failure as e:
        raise Failure("%s: %s" % (label, e))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def drop_inputs(indexes, state, folder):
    """Forgets the inputs of these sources and removes them: a release that was refused is
    fetched again at the next run, not kept as the current one."""
    for index in indexes:
        entry = state["sources"].pop(str(index), {})
        if entry.get("input"):
            remove_quietly(entry["input"])
    write_json(os.path.join(folder, "state.json"), state)


# ---- what earlier runs left ---------------------------------------------------------------

INPUT_FILE = re.compile(r"^\d+-")


def sweep_cache(folder, state):
    """Removes what an ended run left in a database's cache folder (a download it was
    making, an input no state names): everything of ours but the state and its inputs."""
    keep = {os.path.basename(e["input"]) for e in state["sources"].values()
            if isinstance(e, dict) and isinstance(e.get("input"), str)}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name.startswith("fetch-") and os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        elif (INPUT_FILE.match(name) and name not in keep) or name in ("state.json.new", "child.json.new"):
            remove_quietly(path)


def sweep_temporaries(target):
    """Removes the temporary files of builds into target that an ended run left beside it
    (tempfile.mkstemp's names: eight letters, digits or '_')."""
    folder, base = os.path.split(target)
    temporary = re.compile(r"^\.%s\.[a-z0-9_]{8}\.update$" % re.escape(base))
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return
    for name in names:
        path = os.path.join(folder, name)
        if temporary.match(name) and stat.S_ISREG(os.lstat(path).st_mode):
            remove_quietly(path)


# ---- building and replacing ---------------------------------------------------------------

def tool(name):
    """orvane-build or orvane-lookup: the one beside this program, else from PATH."""
    here = os.path.dirname(os.path.realpath(sys.argv[0]))
    beside = os.path.join(here, name)
    if os.access(beside, os.X_OK):
        return beside
    return shutil.which(name) or name


def rows_of(database, folder, label):
    """{"IPv4 rows": n, "IPv6 rows": n} from orvane-lookup --info."""
    text = run_tool([tool("orvane-lookup"), "--info", database], folder, label,
                    "orvane-lookup --info %s" % database)
    rows = {}
    for line in text.splitlines():
        name, _, value = line.partition(": ")
        if name in ("IPv4 rows", "IPv6 rows"):
            rows[name] = int(value.split()[0])  # "0 (no IPv6 table)"
    return rows


def check_rows(new, old, output, force, label):
    """A new file with less than half the rows of the old one in either table is refused
    unless forced: a provider's cut-short or partial release would otherwise replace a
    whole database."""
    for table in ("IPv4 rows", "IPv6 rows"):
        before, after = old.get(table, 0), new.get(table, 0)
        if after * 2 < before:
            message = "%s: the new database has %d %s where %s has %d: less than half" % (
                label, after, table, output, before)
            if not force:
                raise Failure(message + "; the old file is kept (--force replaces it)")
            complain(message + "; replacing it as --force says")


def fingerprint(options, inputs):
    """What a build depends on: the options, the inputs, and orvane-build itself, so that a
    new orvane-build (a fixed fault, say) rebuilds at the next run."""
    digest = hashlib.sha256(json.dumps(options).encode())
    for path in [tool("orvane-build")] + inputs:
        digest.update(sha256_of(path).encode())
    return digest.hexdigest()


def digest_in_place(target):
    try:
        return sha256_of(target)
    except FileNotFoundError:
        return None


def build_and_replace(database, target, inputs, in_place, bound, force, folder):
    """Builds into a temporary file beside target (the output, or the file its link leads
    to), checks it and renames it over target. in_place: the digest of the file there;
    bound: the rows the new file is held to, None for those of the file in place. Returns
    (replaced, the new file's rows, its digest); not replaced when the new file is byte for
    byte the one in place."""
    label, output = database["name"], database["output"]
    output_folder = os.path.dirname(target)
    temporary = None
    try:
        fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".",
                                         suffix=".update", dir=output_folder)
        os.close(fd)
        run_tool([tool("orvane-build")] + database["options"] + inputs + [temporary], folder,
                 label, "orvane-build")
        run_tool([tool("orvane-lookup"), "--verify", temporary], folder, label, "verification")
        new_rows = rows_of(temporary, folder, label)
        new_digest = sha256_of(temporary)
        old = None
        try:
            old = os.stat(target)
        except FileNotFoundError:
            pass
        if old is not None:
            if bound is None:
                try:
                    bound = rows_of(target, folder, label)
                except Failure as e:
                    complain("%s; replacing it with no bound on the rows" % e)
                    bound = {}
            check_rows(new_rows, bound, output, force, label)
            if new_digest == in_place:
                return False, new_rows, new_digest
            os.chmod(temporary, old.st_mode & 0o7777)
            if os.geteuid() == 0:
                os.chown(temporary, old.st_uid, old.st_gid)
        os.replace(temporary, target)
        temporary = None
        sync_folder(output_folder)
        return True, new_rows, new_digest
    except OSError as e:
        raise Failure("%s: %s: %s" % (label, output, describe(e)))
    finally:
        if temporary is not None:
            remove_quietly(temporary)


def update_database(database, settings, force, quiet):
    """REPLACED or UNCHANGED, or Failure."""
    label, output = database["name"], database["output"]
    folder = os.path.join(settings["cache-directory"], label)
    os.makedirs(folder, mode=0o755, exist_ok=True)
    end_leftover(folder, label)
    state_path = os.path.join(folder, "state.json")
    state = read_state(state_path)
    sweep_cache(folder, state)
    # A link at output stays: the file it leads to is replaced, in its own folder.
    target = os.path.realpath(output)
    sweep_temporaries(target)
    fresh = [index for index, source in enumerate(database["sources"])
             if refresh_source(index, source, state, folder, settings, label)]
    inputs = [state["sources"][str(i)]["input"] for i in range(len(database["sources"]))]
    built = fingerprint(database["options"], inputs)
    in_place = digest_in_place(target)
    written = state.get("output") if isinstance(state.get("output"), dict) else {}
    ours = in_place is not None and in_place == written.get("sha256")
    if state.get("built") == built and ours:
        if not quiet:
            say("%s: %s is current" % (label, output))
        return UNCHANGED
    bound = None
    if in_place is not None and written and not ours:
        # Damaged, or another file moved over it: it sets no bound, the file we wrote does.
        complain("%s: %s is not the file orvane-update wrote there last; building it again" %
                 (label, output))
        bound = written.get("rows") if isinstance(written.get("rows"), dict) else None
    try:
        replaced, rows, digest = build_and_replace(database, target, inputs, in_place, bound,
                                                   force, folder)
    except Failure:
        drop_inputs(fresh, state, folder)
        raise
    state["built"] = built
    state["output"] = {"sha256": digest, "rows": rows}
    write_json(state_path, state)
    if not replaced:
        if not quiet:
            say("%s: %s is current (the new build is the same file)" % (label, output))
        return UNCHANGED
    say("%s: %s replaced: %d IPv4 rows, %d IPv6 rows" % (
        label, output, rows.get("IPv4 rows", 0), rows.get("IPv6 rows", 0)))
    return REPLACED


def lock_cache(folder, quiet):
    """Holds the cache folder's lock for the rest of the run: a timer run and one started by
    hand must not build into each other's files."""
    os.makedirs(folder, mode=0o755, exist_ok=True)
    lock = open(os.path.join(folder, "lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno not in (errno.EAGAIN, errno.EACCES):
            raise
        if not quiet:
            complain("waiting for the other orvane-update run to finish")
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


# ---- the command line ---------------------------------------------------------------------

def usage_error(message):
    """A bad command line: its one line, and where the usage is (as orvane-build and
    orvane-lookup tell theirs)."""
    complain(message)
    print("Try '%s --help' for more information." % PROGRAM, file=sys.stderr, flush=True)
    sys.exit(USAGE)


# argparse's refusals, in the words of the other tools.
REFUSALS = [
    (re.compile(r"^argument (\S+): expected one argument$"), "%s needs a value"),
    (re.compile(r"^argument (\S+): ignored explicit argument .*$"), "%s takes no value"),
    (re.compile(r"^ambiguous option: (--[^\s=]+).*$"), "unknown or ambiguous option %s"),
    (re.compile(r"^unrecognized arguments: (-\S*).*$"), "unknown or ambiguous option %s"),
    (re.compile(r"^unrecognized arguments: (\S+).*$"), "%s: orvane-update takes no operands"),
]


class Arguments(argparse.ArgumentParser):
    """argparse, with a usage error told in one line rather than the whole usage."""

    def error(self, message):
        for pattern, words in REFUSALS:
            match = pattern.match(message)
            if match:
                usage_error(words % match.group(1).split("=")[0])
        usage_error(message)


def arguments():
    parser = Arguments(
        prog=PROGRAM,
        description="Fetches the sources of each database of the configuration file that "
        "changed, builds, verifies and renames the new database into place. Exit status: 0 "
        "nothing changed, 3 a database was replaced, 1 a failure (the old file is kept), "
        "2 a bad command line.")
    parser.add_argument("--config", metavar="FILE", default=DEFAULT_CONFIG,
                        help="the configuration file (default %s)" % DEFAULT_CONFIG)
    parser.add_argument("--database", metavar="NAME", action="append",
                        help="update only this database of the file (repeatable)")
    parser.add_argument("--force", action="store_true",
                        help="replace a database even when the new one has less than half "
                        "of its rows")
    parser.add_argument("--quiet", action="store_true",
                        help="print nothing when nothing changed (failures and replacements "
                        "are still told)")
    parser.add_argument("--version", action="version", version="%s %s" % (PROGRAM, VERSION),
                        help="print the version and exit")
    return parser.parse_args()


def main():
    options = arguments()
    # Stopped (systemctl stop, a timeout): the temporary files are removed on the way out,
    # and the program running at the time is ended (see finish).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(FAILED))
    try:
        settings, databases = read_config(options.config)
    except Failure as e:
        complain(str(e))
        return FAILED
    if options.database:
        names = [d["name"] for d in databases]
        unknown = [n for n in options.database if n not in names]
        if unknown:
            usage_error("--database %s: %s has no such database (it has %s)" % (
                unknown[0], options.config, ", ".join(names)))
        databases = [d for d in databases if d["name"] in options.database]
    try:
        lock = lock_cache(settings["cache-directory"], options.quiet)
    except OSError as e:
        complain("%s: %s" % (e.filename, describe(e)) if e.filename else describe(e))
        return FAILED
    status = UNCHANGED
    with lock:
        for database in databases:
            try:
                result = update_database(database, settings, options.force, options.quiet)
            except Failure as e:
                complain(str(e))
                result = FAILED
            except OSError as e:
                complain("%s: %s%s" % (database["name"], describe(e),
                                       ": " + e.filename if e.filename else ""))
                result = FAILED
            if result == FAILED or status == FAILED:
                status = FAILED
            elif result == REPLACED:
                status = REPLACED
    return status


if __name__ == "__main__":
    sys.exit(main())
