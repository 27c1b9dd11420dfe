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
# variables honoured): nothing is fetched by code of our own. Downloaded bytes are only ever
# decompressed and read by orvane-build as data; nothing downloaded is run, and no URL or path
# of the configuration reaches a shell.
#
# Exit status: 0 nothing changed, 3 a database was replaced, 1 a failure (for any database;
# the others are still updated), 2 a bad command line.

import argparse
import configparser
import datetime
import errno
import fcntl
import gzip
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import zlib

UNCHANGED, FAILED, USAGE, REPLACED = 0, 1, 2, 3
PROGRAM = "orvane-update"
DEFAULT_CONFIG = "/etc/orvane/update.conf"
DEFAULT_CACHE = "/var/cache/orvane/update"
DEFAULT_MAX_SIZE = 4 << 30
GZIP_MAGIC = b"\x1f\x8b"
CHUNK = 1 << 20
# What a conditional request may send back: an entity tag and an HTTP date as the server
# gave them, refused when they could break the request line they are written into.
ETAG = re.compile(r'^(W/)?"[\x21\x23-\x7e]*"$')
HTTP_DATE = re.compile(r"^[A-Za-z]{3}, \d{2} [A-Za-z]{3} \d{4} \d{2}:\d{2}:\d{2} GMT$")
NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
SETTINGS_KEYS = {"cache-directory", "ca-file", "max-size"}
DATABASE_KEYS = {"output", "source", "options"}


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

    settings = {"cache-directory": DEFAULT_CACHE, "ca-file": None, "max-size": DEFAULT_MAX_SIZE}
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
    try:
        settings["max-size"] = int(settings["max-size"])
        if settings["max-size"] <= 0:
            raise ValueError
    except ValueError:
        raise Failure("%s: [update] max-size must be a number of bytes above 0" % path)
    if not databases:
        raise Failure("%s names no database" % path)
    return settings, databases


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
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)


def read_state(path):
    try:
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
        if isinstance(state, dict) and isinstance(state.get("sources"), dict):
            return state
    except (OSError, ValueError):
        pass
    return {"sources": {}, "built": None}


def unpacked_into(raw, target, max_size, what):
    """raw, decompressed when it is gzip, written to target; Failure when the data is damaged
    or would grow past max_size."""
    temporary = target + ".new"
    try:
        with open(raw, "rb") as f:
            packed = f.read(2) == GZIP_MAGIC
        opener = gzip.open if packed else open
        written = 0
        with opener(raw, "rb") as source, open(temporary, "wb") as out:
            for chunk in iter(lambda: source.read(CHUNK), b""):
                written += len(chunk)
                if written > max_size:
                    raise Failure("%s: over max-size (%d bytes) when decompressed" %
                                  (what, max_size))
                out.write(chunk)
            out.flush()
            os.fsync(out.fileno())
        if written == 0:
            raise Failure("%s: the file is empty" % what)
        os.replace(temporary, target)
    except (EOFError, gzip.BadGzipFile, zlib.error) as e:
        remove_quietly(temporary)
        raise Failure("%s: damaged or cut short (%s)" % (what, describe(e)))
    except OSError as e:
        remove_quietly(temporary)
        raise Failure("%s: %s cannot be written: %s" % (what, temporary, describe(e)))
    except Failure:
        remove_quietly(temporary)
        raise


def describe(e):
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return str(e) or type(e).__name__


# ---- fetching -----------------------------------------------------------------------------

def last_response_headers(path):
    """The header fields of the last response in curl's --dump-header file (after any
    redirects), with lower-case names."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    except OSError:
        return {}
    blocks = [b for b in re.split(r"\r?\n\r?\n", text) if b.startswith("HTTP/")]
    fields = {}
    for line in (blocks[-1].splitlines()[1:] if blocks else []):
        name, colon, value = line.partition(":")
        if colon:
            fields[name.strip().lower()] = value.strip()
    return fields


def curl(url, output, headers_file, known, settings):
    """The HTTP status of one GET of url into output; known: the entity tag and date of the
    copy we hold, for a conditional request. Failure when no answer came whole."""
    command = ["curl", "-q", "--silent", "--show-error", "--globoff",
               "--proto", "=https", "--proto-redir", "=https", "--location", "--max-redirs", "5",
               "--connect-timeout", "30", "--max-time", "3600", "--retry", "2",
               "--max-filesize", str(settings["max-size"]),
               "--user-agent", PROGRAM, "--output", output, "--dump-header", headers_file,
               "--write-out", "%{http_code}"]
    if settings["ca-file"]:
        command += ["--cacert", settings["ca-file"]]
    if known.get("etag") and ETAG.match(known["etag"]):
        command += ["--header", "If-None-Match: " + known["etag"]]
    if known.get("last-modified") and HTTP_DATE.match(known["last-modified"]):
        command += ["--header", "If-Modified-Since: " + known["last-modified"]]
    command += ["--url", url]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, errors="replace")
    except OSError as e:
        raise Failure("curl cannot be run: %s" % describe(e))
    if done.returncode != 0:
        # curl's own line ("curl: (7) Failed to connect ..."); advice lines may follow it.
        lines = [l for l in done.stderr.splitlines() if l.startswith("curl: (")]
        raise Failure("%s cannot be fetched: %s" % (
            url, lines[0] if lines else "curl exited with %d" % done.returncode))
    try:
        return int(done.stdout.strip()[-3:])
    except ValueError:
        raise Failure("%s: curl gave no HTTP status" % url)


def fetch_url(template, entry, work, settings):
    """Fetches the newest version of a URL source into work/raw. Returns (url, headers) when
    new bytes came, or (url, None) when the copy we hold is current."""
    raw, headers_file = os.path.join(work, "raw"), os.path.join(work, "headers")
    candidates = month_candidates(template, datetime.datetime.now(datetime.timezone.utc).date())
    for number, url in enumerate(candidates):
        known = entry if entry.get("url") == url and entry.get("input") else {}
        remove_quietly(raw)
        status = curl(url, raw, headers_file, known, settings)
        fields = last_response_headers(headers_file)
        if status == 304 and known:
            return url, None
        if status == 200:
            if not os.path.exists(raw):
                open(raw, "wb").close()  # curl writes no file for an empty body
            size = os.path.getsize(raw)
            if size > settings["max-size"]:
                raise Failure("%s: over max-size (%d bytes)" % (url, settings["max-size"]))
            return url, {"etag": fields.get("etag"), "last-modified": fields.get("last-modified")}
        if status == 404 and number + 1 < len(candidates):
            continue  # this month's file is not published yet
        raise Failure("%s answered HTTP %d%s" % (url, status, "" if status != 304 else
                                                  " to a request that was not conditional"))
    raise Failure("%s: nothing to fetch" % template)


def fetch_local(path, entry, work):
    """Copies a local source into work/raw when it changed since the copy we hold (a file
    that geoipupdate replaces by rename, say), so that the build reads one whole version."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise Failure("%s cannot be read: %s" % (path, describe(e)))
    signature = [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns]
    if entry.get("url") == path and entry.get("signature") == signature and entry.get("input"):
        return path, None
    raw = os.path.join(work, "raw")
    try:
        shutil.copyfile(path, raw)
    except OSError as e:
        raise Failure("%s cannot be read: %s" % (path, describe(e)))
    return path, {"signature": signature}


def input_name(index, url):
    """The cached input's name: the source's own file name (which orvane-build's messages
    then show), without .gz, behind the source's number."""
    name = re.sub(r"\.gz$", "", url.rstrip("/").rsplit("/", 1)[-1].split("?")[0])
    return "%d-%s" % (index, re.sub(r"[^A-Za-z0-9._-]", "_", name) or "source")


def refresh_source(index, source, state, folder, settings, label):
    """Brings the cached input of one source up to date."""
    key = str(index)
    entry = state["sources"].get(key, {})
    if entry.get("source") != source:
        entry = {}
    if not os.path.exists(entry.get("input", "")):
        entry = {}
    work = tempfile.mkdtemp(prefix="fetch-", dir=folder)
    try:
        if source.startswith("https://"):
            url, fresh = fetch_url(source, entry, work, settings)
        else:
            url, fresh = fetch_local(source, entry, work)
        if fresh is None:
            return
        raw = os.path.join(work, "raw")
        digest = sha256_of(raw)
        input_path = entry.get("input")
        if digest != entry.get("raw-sha256"):
            input_path = os.path.join(folder, input_name(index, url))
            unpacked_into(raw, input_path, settings["max-size"], url)
            if entry.get("input") not in (None, input_path):
                remove_quietly(entry["input"])
        state["sources"][key] = dict(fresh, source=source, url=url, input=input_path,
                                     **{"raw-sha256": digest})
        write_json(os.path.join(folder, "state.json"), state)
    except Failure as e:
        raise Failure("%s: %s" % (label, e))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---- building and replacing ---------------------------------------------------------------

def tool(name):
    """orvane-build or orvane-lookup: the one beside this program, else from PATH."""
    here = os.path.dirname(os.path.realpath(sys.argv[0]))
    beside = os.path.join(here, name)
    if os.access(beside, os.X_OK):
        return beside
    return shutil.which(name) or name


def run_tool(command, label, what):
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, errors="replace")
    except OSError as e:
        raise Failure("%s: %s cannot be run: %s" % (label, command[0], describe(e)))
    if done.returncode != 0:
        lines = (done.stderr.strip() or done.stdout.strip()).splitlines()
        line = lines[-1] if lines else "exit status %d" % done.returncode
        prefix = os.path.basename(command[0]) + ": "
        raise Failure("%s: %s: %s" % (label, what, line[len(prefix):]
                                      if line.startswith(prefix) else line))
    return done.stdout


def rows_of(database, label):
    """{"IPv4 rows": n, "IPv6 rows": n} from orvane-lookup --info."""
    text = run_tool([tool("orvane-lookup"), "--info", database], label,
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


def build_and_replace(database, inputs, force, label):
    """Builds into a temporary file beside the output, checks it and renames it into place.
    Returns (replaced, the new file's rows); not replaced when the new file is byte for byte
    the one in place."""
    output = database["output"]
    folder = os.path.dirname(output)
    temporary = None
    try:
        fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(output) + ".",
                                         suffix=".update", dir=folder)
        os.close(fd)
        run_tool([tool("orvane-build")] + database["options"] + inputs + [temporary], label,
                 "orvane-build")
        run_tool([tool("orvane-lookup"), "--verify", temporary], label, "verification")
        new_rows = rows_of(temporary, label)
        old = None
        try:
            old = os.stat(output)
        except FileNotFoundError:
            pass
        if old is not None:
            try:
                old_rows = rows_of(output, label)
            except Failure as e:
                complain("%s; replacing it with no bound on the rows" % e)
                old_rows = {}
            check_rows(new_rows, old_rows, output, force, label)
            if sha256_of(temporary) == sha256_of(output):
                return False, new_rows
            os.chmod(temporary, old.st_mode & 0o7777)
            if os.geteuid() == 0:
                os.chown(temporary, old.st_uid, old.st_gid)
        os.replace(temporary, output)
        temporary = None
        sync_folder(folder)
        return True, new_rows
    except OSError as e:
        raise Failure("%s: %s: %s" % (label, output, describe(e)))
    finally:
        if temporary is not None:
            remove_quietly(temporary)


def update_database(database, settings, force):
    """REPLACED or UNCHANGED, or Failure."""
    label = database["name"]
    folder = os.path.join(settings["cache-directory"], label)
    os.makedirs(folder, mode=0o755, exist_ok=True)
    state_path = os.path.join(folder, "state.json")
    state = read_state(state_path)
    for index, source in enumerate(database["sources"]):
        refresh_source(index, source, state, folder, settings, label)
    inputs = [state["sources"][str(i)]["input"] for i in range(len(database["sources"]))]
    built = fingerprint(database["options"], inputs)
    if state.get("built") == built and os.path.exists(database["output"]):
        say("%s: %s is current" % (label, database["output"]))
        return UNCHANGED
    replaced, rows = build_and_replace(database, inputs, force, label)
    state["built"] = built
    write_json(state_path, state)
    if not replaced:
        say("%s: %s is current (the new build is the same file)" % (label, database["output"]))
        return UNCHANGED
    say("%s: %s replaced: %d IPv4 rows, %d IPv6 rows" % (
        label, database["output"], rows.get("IPv4 rows", 0), rows.get("IPv6 rows", 0)))
    return REPLACED


def lock_cache(folder):
    """Holds the cache folder's lock for the rest of the run: a timer run and one started by
    hand must not build into each other's files."""
    os.makedirs(folder, mode=0o755, exist_ok=True)
    lock = open(os.path.join(folder, "lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno not in (errno.EAGAIN, errno.EACCES):
            raise
        complain("waiting for the other orvane-update run to finish")
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def arguments():
    parser = argparse.ArgumentParser(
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
    return parser.parse_args()


def main():
    options = arguments()
    # Stopped (systemctl stop, a timeout): the temporary files are removed on the way out,
    # and the program running at the time is ended by subprocess.run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(FAILED))
    try:
        settings, databases = read_config(options.config)
        if options.database:
            names = {d["name"] for d in databases}
            unknown = sorted(set(options.database) - names)
            if unknown:
                raise Failure("%s has no database %s" % (options.config, unknown[0]))
            databases = [d for d in databases if d["name"] in options.database]
        lock = lock_cache(settings["cache-directory"])
    except Failure as e:
        complain(str(e))
        return FAILED
    except OSError as e:
        complain("%s: %s" % (e.filename, describe(e)) if e.filename else describe(e))
        return FAILED
    status = UNCHANGED
    with lock:
        for database in databases:
            try:
                result = update_database(database, settings, options.force)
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
