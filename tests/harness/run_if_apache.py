#!/usr/bin/env python3
"""Runs one suite of Apache tests, or skips it (exit status 77) when no Apache can start
here: no apache2, or a build machine that cannot run one. Used where the Apache tests are
optional (package builds); elsewhere the suites run directly and a server that does not
start fails them. The probe is a server without mod_orvane, so a module that breaks the
server still fails its tests."""

import os
import sys

import orvane_httpd as h

SKIP = 77


def probe():
    """None when a plain apache2 starts and serves, else the reason it does not."""
    if not os.access(h.APACHE, os.X_OK):
        return "%s is not installed" % h.APACHE
    root = h.Root()
    try:
        server = h.Httpd(root, "")
        server.conf = root.config("", load_module=False)
        server.start()
        server.stop()
        return None
    except (OSError, RuntimeError) as e:
        return str(e).strip().splitlines()[0] if str(e).strip() else repr(e)
    finally:
        root.remove()


def main():
    reason = probe()
    if reason is not None:
        print("skipped: no Apache can start here: " + reason)
        return SKIP
    os.execv(sys.executable, [sys.executable, "-m", "unittest", "-v"] + sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
