"""Shared helpers of the command-line tests: run orvane-build and orvane-lookup, write
CSV inputs, read JSON answers back. The programs' paths come from the environment that
CTest sets (ORVANE_BUILD_TOOL, ORVANE_LOOKUP_TOOL)."""
import json
import os
import struct
import subprocess
import tempfile
import unittest

# The published variables in publishing order, from the module's list (tests/harness).
from published import NAMES as VARIABLES, NUMBERS as NUMBER_VARIABLES, UNAVAILABLE  # noqa: F401

BUILD = os.environ.get("ORVANE_BUILD_TOOL", "orvane-build")
LOOKUP = os.environ.get("ORVANE_LOOKUP_TOOL", "orvane-lookup")
TIMEOUT = 120

# CSV columns after from,to of the types the tests use, in row column order.
TYPE_1 = ["country_short", "country_long"]
TYPE_3 = TYPE_1 + ["region", "city"]
TYPE_5 = TYPE_3 + ["latitude", "longitude"]
TYPE_7 = TYPE_3 + ["isp", "domain"]
TYPE_24 = TYPE_5 + ["zipcode", "timezone", "isp", "domain", "netspeed", "iddcode",
                    "areacode", "weatherstationcode", "weatherstationname", "mcc", "mnc",
                    "mobilebrand", "elevation", "usagetype"]
TYPE_26 = TYPE_24 + ["addresstype", "category", "district", "asn", "as", "supplement_1",
                     "supplement_2", "supplement_3"]
COLUMNS = {1: TYPE_1, 3: TYPE_3, 5: TYPE_5, 7: TYPE_7, 26: TYPE_26}


def variable_of(field):
    return "ORVANE_" + field.upper()


def as_published(number_text):
    """A decimal text as the module publishes it: narrowed to binary32, then "%f"."""
    return "%f" % struct.unpack("<f", struct.pack("<f", float(number_text)))[0]


def run(args, stdin=b""):
    return subprocess.run(args, input=stdin, capture_output=True, timeout=TIMEOUT)


def csv_text(rows):
    """Rows of strings as CSV bytes, each field quoted when it needs it."""
    def field(value):
        if any(c in value for c in ',"\r\n'):
            return '"' + value.replace('"', '""') + '"'
        return value
    return "".join(",".join(field(v) for v in row) + "\n" for row in rows).encode("utf-8")


def lookup_json(database, addresses, mode="file"):
    """(exit status, list of objects with their keys in order) for addresses."""
    done = run([LOOKUP, "--mode", mode, "--json", database] + addresses)
    objects = [json.loads(line.decode("utf-8"), object_pairs_hook=list)
               for line in done.stdout.splitlines()]
    return done.returncode, objects


class ToolTestCase(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="orvane-tools-")
        self.folder = self._folder.name

    def tearDown(self):
        self._folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder, name)

    def build_ok(self, db_type, csv_bytes, name="db.bin", options=()):
        out = self.path(name)
        done = run([BUILD, "--type", str(db_type)] + list(options) +
                   [self.write(csv_bytes), out])
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return out

    def write(self, data, name="in.csv"):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path
