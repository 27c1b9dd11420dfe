#!/usr/bin/env python3
"""`pip install .` from a copy of the tree (the files git knows), without PyPI: Debian's
setuptools, no build isolation, into a folder of its own; the module installed there then
answers as orvane-lookup does."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["ORVANE_SOURCE_DIR"]
BUILD = os.environ["ORVANE_BUILD_TOOL"]
LOOKUP = os.environ["ORVANE_LOOKUP_TOOL"]


def copy_tree(tree):
    """The files git knows (committed or not, ignored ones left out) into tree; outside a
    checkout (a package build) the tree without its build folders."""
    top = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True)
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(SOURCE):
        shutil.copytree(SOURCE, tree, symlinks=True, ignore=shutil.ignore_patterns(
            "build*", "obj-*", ".git", "debian", "*.egg-info"))
        return
    os.makedirs(tree)
    packed = subprocess.run(["tar", "--null", "--files-from=-", "--ignore-failed-read", "-cf",
                             "-"], input=listed.stdout, cwd=SOURCE, check=True,
                            capture_output=True).stdout
    subprocess.run(["tar", "-xf", "-", "-C", tree], input=packed, check=True)


class PipInstall(unittest.TestCase):
    def test_pip_install_from_the_tree(self):
        with tempfile.TemporaryDirectory(prefix="orvane-pip-") as folder:
            tree, target = os.path.join(folder, "tree"), os.path.join(folder, "target")
            copy_tree(tree)
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            env.pop("PYTHONPATH", None)
            done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                                   "--no-deps", "--target", target, "."], cwd=tree, env=env,
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

            csv = os.path.join(folder, "in.csv")
            with open(csv, "w") as f:
                f.write("10.0.0.0,10.0.0.255,TE,Tenland,Ten Region,Ten City\n")
            db = os.path.join(folder, "db.bin")
            subprocess.run([BUILD, "--type", "3", csv, db], check=True, capture_output=True)
            script = ("import json, orvane; db = orvane.open(%r, mode='memory'); "
                      "print(orvane.__file__); print(json.dumps(db.lookup('10.0.0.9')))" % db)
            shown = subprocess.run([sys.executable, "-c", script], cwd=folder, check=True,
                                   env=dict(env, PYTHONPATH=target), capture_output=True,
                                   text=True).stdout.splitlines()
            self.assertTrue(shown[0].startswith(target), shown)
            answer = json.loads(shown[1])
            want = json.loads(subprocess.run([LOOKUP, "--json", db, "10.0.0.9"], check=True,
                                             capture_output=True, text=True).stdout)
            self.assertEqual(answer, {k: want[k] for k in answer})
            self.assertEqual(set(answer), {"ORVANE_COUNTRY_SHORT", "ORVANE_COUNTRY_LONG",
                                           "ORVANE_REGION", "ORVANE_CITY"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
