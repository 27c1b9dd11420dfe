"""The Python module orvane against orvane-lookup on the same files: the same fields under
the names of --json, None where orvane-lookup finds nothing, ValueError where it reports no
address, the same range and header, from several threads at once and with close() racing
them. The databases are written by orvane-build from small CSV files."""
import errno
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import orvane

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from tools_cli import (BUILD, COLUMNS, LOOKUP, NUMBER_VARIABLES, VARIABLES, csv_text,  # noqa: E402
                       lookup_json, run, variable_of)
from test_json_output import ESCAPES  # noqa: E402

# Full rows of type 26: every field its own text, so that a field read from the wrong column
# shows. Ranges in both families, one IPv6 range a prefix and one not.
def full_row(first, last, n):
    values = {"country_short": "C%d" % n, "latitude": "%d.25" % (10 + n),
              "longitude": "-%d.5" % (100 + n), "elevation": "%d.75" % (200 + n)}
    return [first, last] + [values.get(f, "%s %d" % (f, n)) for f in COLUMNS[26]]


ROWS_26 = [
    full_row("1.0.0.0", "1.0.0.255", 1),
    full_row("8.8.8.0", "8.8.8.9", 2),
    full_row("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 3),
    full_row("2001:db9::5", "2001:db9::7", 4),
]
ROWS_3 = [["10.0.0.0", "10.0.0.255", "TE", "Tenland", "Ten Region", "Ten City"],
          ["10.0.1.0", "10.0.1.255", "EL", "Elland", "El Region", "El City"]]

# Addresses every database is asked: in ranges, at their ends, in gaps, the IPv6 forms that
# carry an IPv4 address, a zone, and the ends of both address spaces.
ADDRESSES = ["1.0.0.0", "1.0.0.255", "1.0.1.0", "8.8.8.8", "8.8.8.10", "10.0.0.7", "10.0.1.255",
             "::ffff:8.8.8.8", "2002:808:808::1", "0.0.0.0", "255.255.255.255", "2001:db8::1",
             "2001:db8:ffff::", "2001:db9::6", "2001:db9::8", "fe80::1%eth0", "::",
             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"]
NOT_ADDRESSES = ["", "nope", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.4 ", "::g", "1.2.3.4%eth0",
                 "a" * 500, "10.0.0.1\x00junk"]


@pytest.fixture(scope="module")
def databases(tmp_path_factory):
    folder = tmp_path_factory.mktemp("python-module")
    made = {}
    for name, db_type, rows in [("full", 26, ROWS_26), ("city", 3, ROWS_3)]:
        csv = folder / (name + ".csv")
        csv.write_bytes(csv_text(rows))
        out = str(folder / (name + ".bin"))
        done = run([BUILD, "--type", str(db_type), str(csv), out])
        assert done.returncode == 0, done.stderr
        made[name] = out
    return made


def expected(database, address, mode):
    """orvane-lookup --json's answer as the module gives it: the published variables of the
    fields the type holds, with ORVANE_NETWORK; None when it finds nothing; "invalid" for
    its error result."""
    status, objects = lookup_json(database, [address], mode)
    answer = dict(objects[0])
    if answer.get("found") is False:
        return None
    if answer["ORVANE_COUNTRY_SHORT"] == "INVALID IP ADDRESS":
        return "invalid"
    if answer["ORVANE_COUNTRY_SHORT"] == "IPV6 ADDRESS MISSING IN IPV4 BIN":
        return None
    return answer


def as_json(answer):
    """A module answer with its numbers written as orvane-lookup writes them."""
    return {k: ("%f" % v if k in NUMBER_VARIABLES else v) for k, v in answer.items()}


@pytest.mark.parametrize("mode", ["file", "memory"])
@pytest.mark.parametrize("name", ["full", "city"])
def test_answers_are_those_of_orvane_lookup(databases, name, mode):
    held = {name: [v for v in VARIABLES if v in {variable_of(f) for f in COLUMNS[db_type]}]
            for name, db_type in (("full", 26), ("city", 3))}
    with orvane.open(databases[name], mode=mode) as db:
        assert db.mode == mode
        for address in ADDRESSES:
            want = expected(databases[name], address, mode)
            got = db.lookup(address, network=True)
            if want is None:
                assert got is None, address
                continue
            assert want != "invalid", address
            # Only the fields the type holds, in publishing order, then the range.
            assert list(got) == held[name] + ["ORVANE_NETWORK"]
            assert as_json(got) == {k: want[k] for k in got}, address
            plain = db.lookup(address)
            assert "ORVANE_NETWORK" not in plain and plain == {
                k: v for k, v in got.items() if k != "ORVANE_NETWORK"}


@pytest.mark.parametrize("text", NOT_ADDRESSES)
def test_text_that_is_no_address_is_a_value_error(databases, text):
    with orvane.open(databases["full"]) as db:
        with pytest.raises(ValueError, match="is not an IP address"):
            db.lookup(text)
    if "\x00" not in text and text.strip() == text and text:
        assert expected(databases["full"], text, "file") == "invalid"


def test_what_no_range_holds_is_none(databases):
    with orvane.open(databases["city"], mode="memory") as db:
        assert db.ipv6_rows == 0
        assert db.lookup("2001:db8::1") is None  # an IPv4-only file
    with orvane.open(databases["full"]) as db:
        assert db.lookup("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff") is None  # the closing start


@pytest.mark.parametrize("value", [b"8.8.8.8", 134744072, None])
def test_only_text_is_looked_up(databases, value):
    with orvane.open(databases["full"]) as db:
        with pytest.raises(TypeError):
            db.lookup(value)


def test_facts_are_those_of_the_header(databases):
    for name, path in databases.items():
        info = dict(line.split(": ", 1) for line in
                    subprocess.run([LOOKUP, "--info", path], capture_output=True, text=True,
                                   check=True).stdout.splitlines())
        with orvane.Database(path) as db:
            assert db.type == int(info["type"])
            assert db.ipv4_rows == int(info["IPv4 rows"])
            assert db.ipv6_rows == int(info["IPv6 rows"].split()[0])
            assert db.date == "2026-12-22" or len(db.date) == 10
            assert db.path == path and not db.closed


def test_fields_chosen_at_opening(databases):
    wanted = ("ORVANE_CITY", "ORVANE_COUNTRY_SHORT", "ORVANE_LATITUDE")
    with orvane.open(databases["full"], mode="memory", fields=wanted) as db:
        # In publishing order, whatever the order asked.
        assert db.fields == ("ORVANE_COUNTRY_SHORT", "ORVANE_CITY", "ORVANE_LATITUDE")
        assert db.lookup("8.8.8.8") == {"ORVANE_COUNTRY_SHORT": "C2", "ORVANE_CITY": "city 2",
                                         "ORVANE_LATITUDE": 12.25}
    for wrong in (["ORVANE_NOPE"], ["ORVANE_IP"], ["ORVANE_NETWORK"], ["orvane_city"]):
        with pytest.raises(ValueError, match="is no field"):
            orvane.open(databases["full"], fields=wrong)
    with pytest.raises(ValueError, match="is no field of a type 3 database"):
        orvane.open(databases["city"], fields=["ORVANE_LATITUDE"])


def test_any_byte_of_a_text_reads_as_orvane_lookup_json_writes_it(tmp_path):
    lines = b"".join(b'10.0.%d.0,10.0.%d.255,XX,Country,Region,"%s"\n' %
                     (i, i, city.replace(b'"', b'""')) for i, (city, _) in enumerate(ESCAPES))
    (tmp_path / "in.csv").write_bytes(lines)
    path = str(tmp_path / "escapes.bin")
    assert run([BUILD, "--type", "3", str(tmp_path / "in.csv"), path]).returncode == 0
    with orvane.open(path) as db:
        for i, (_, text) in enumerate(ESCAPES):
            assert db.lookup("10.0.%d.1" % i)["ORVANE_CITY"] == text


@pytest.mark.parametrize("path, error", [("/nonexistent/db.bin", FileNotFoundError),
                                         ("/", ValueError), (__file__, ValueError)])
def test_a_file_that_does_not_open(path, error, capfd):
    with pytest.raises(error) as raised:
        orvane.open(path)
    if error is FileNotFoundError:
        assert raised.value.errno == errno.ENOENT and raised.value.filename == path
    else:
        assert str(raised.value).startswith(path + ": ") and len(str(raised.value)) > \
            len(path) + 2
    assert capfd.readouterr() == ("", "")  # the reason is the exception's alone


def test_mode_is_file_or_memory(databases):
    with pytest.raises(ValueError, match="mode is"):
        orvane.open(databases["full"], mode="disk")


def test_close(databases):
    db = orvane.open(databases["full"], mode="memory")
    assert db.lookup("8.8.8.8")["ORVANE_CITY"] == "city 2"
    db.close()
    db.close()
    assert db.closed
    for call in (lambda: db.lookup("8.8.8.8"), lambda: db.type, lambda: db.__enter__()):
        with pytest.raises(ValueError, match="closed"):
            call()
    with orvane.open(databases["full"]) as other:
        pass
    assert other.closed


@pytest.mark.parametrize("mode", ["file", "memory"])
def test_threads_share_a_database_and_close_waits_for_them(databases, mode):
    db = orvane.open(databases["full"], mode=mode)
    answers = {a: db.lookup(a) for a in ADDRESSES}
    wrong, closed = [], []
    start = threading.Barrier(9)

    def worker():
        start.wait()
        for _ in range(300):
            for address in ADDRESSES:
                try:
                    got = db.lookup(address)
                except ValueError:
                    closed.append(address)
                    return
                if got != answers[address]:
                    wrong.append((address, got))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    start.wait()
    for t in threads[:4]:
        t.join()
    db.close()  # the other four may be in a lookup now
    for t in threads[4:]:
        t.join()
    assert wrong == []
    assert db.closed


def test_the_engine_guide_example_runs(tmp_path):
    with open(os.path.join(os.environ["ORVANE_SOURCE_DIR"], "docs", "engine.md")) as f:
        example = re.search(r"^```python\n(.*?)^```$", f.read(), re.S | re.M).group(1)
    (tmp_path / "city.csv").write_text(
        "8.8.8.0,8.8.8.255,US,United States,California,Mountain View\n")
    done = run([BUILD, "--type", "3", str(tmp_path / "city.csv"), str(tmp_path / "city.bin")])
    assert done.returncode == 0
    shown = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True,
                           text=True)
    assert (shown.returncode, shown.stderr) == (0, "")
    with orvane.open(str(tmp_path / "city.bin")) as db:
        facts = "%d %d %d %s" % (db.type, db.ipv4_rows, db.ipv6_rows, db.date)
    assert shown.stdout.splitlines() == [facts, "US Mountain View 8.8.8.0/24", "None"]


def test_lookups_let_other_threads_run(databases):
    # With a switch interval far beyond the test, the interpreter hands the GIL over only
    # where a thread gives it up: another thread's loop advances during the lookups only if
    # they release it. Reading the file (several system calls a lookup) leaves the other
    # thread time to take it; the lookups go on until it has, or up to a bound.
    db = orvane.open(databases["full"], mode="file")
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1
            if counted[0] % 100 == 0:
                time.sleep(0)  # gives the GIL back

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        other = threading.Thread(target=count)
        other.start()
        before = counted[0]
        for _ in range(100000):
            db.lookup("8.8.8.8")
            if counted[0] - before >= 100:
                break
        during = counted[0] - before
        stop.set()
        other.join()
    finally:
        sys.setswitchinterval(interval)
        db.close()
    assert during >= 100
