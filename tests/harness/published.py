"""What the module publishes, for every test and script that checks it: the variable names
come from the module's own list through `orvane-lookup --list-variables`
(ORVANE_LOOKUP_TOOL), so a renamed or added variable leaves no copy behind here."""

import os
import subprocess

LOOKUP_TOOL = os.environ.get("ORVANE_LOOKUP_TOOL", "orvane-lookup")


def _names():
    done = subprocess.run([LOOKUP_TOOL, "--list-variables"], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0 or not done.stdout.strip():
        raise RuntimeError("%s --list-variables failed: %s" % (LOOKUP_TOOL, done.stderr))
    return done.stdout.split()


# Every variable the module publishes, in publishing order.
NAMES = _names()
# The variables that hold numbers, written as "%f"; every other one holds a text.
NUMBERS = {"ORVANE_LATITUDE", "ORVANE_LONGITUDE", "ORVANE_ELEVATION"}
assert NUMBERS <= set(NAMES), "a number variable is no longer published"

# The fixed texts of the engine's results.
UNAVAILABLE = ("This parameter is unavailable for selected data file. "
               "Please upgrade the data file.")
INVALID = "INVALID IP ADDRESS"
IPV6_MISSING = "IPV6 ADDRESS MISSING IN IPV4 BIN"
