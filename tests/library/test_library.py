#!/usr/bin/env python3
"""liborvane.so.1 as a program outside the project sees it: the installed headers compile
alone as C11 and as C++ and lay the records out alike in both; the library exports the
functions of those headers and nothing else, under its version node; `cmake --install`
installs headers, library and orvane.pc, with which the C example of docs/engine.md builds
as C and as C++, as written there, and runs; and the library's ABI is the baseline's
unless the SONAME was raised (abidiff)."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["ORVANE_SOURCE_DIR"]
BUILD = os.environ["ORVANE_BUILD_DIR"]
LIBRARY = os.environ["ORVANE_LIBRARY"]
BUILD_TOOL = os.environ["ORVANE_BUILD_TOOL"]
CC = os.environ.get("CC", "cc")
CXX = os.environ.get("CXX", "c++")
SANITIZED = os.environ.get("ORVANE_SANITIZED", "")
BASELINE = os.path.join(SOURCE, "tests", "library", "liborvane.abi")
MAP = os.path.join(SOURCE, "engine", "liborvane.map")
INCLUDES = [os.path.join(SOURCE, "include"), os.path.join(BUILD, "include")]
# What liborvane-dev installs; the writer is C++ of the static library, empty to C.
INSTALLED = ["orvane.h", "orvane_api.h", "fields.h", "orvane_facts.h", "file_identity.h",
             "shared_image.h", "version.h"]
LANGUAGES = [(CC, ["-x", "c", "-std=c11"]), (CXX, ["-x", "c++", "-std=c++17"]),
             (CXX, ["-x", "c++", "-std=c++20"])]
STRICT = ["-Wall", "-Wextra", "-Werror", "-pedantic"]

# Sizes and offsets that must agree between a C and a C++ caller.
LAYOUT = r"""
#include <stddef.h>
#include <stdio.h>
#include "orvane/fields.h"
#include "orvane/orvane_facts.h"
#include "orvane/shared_image.h"
#define SHOW(what) printf("%s %zu\n", #what, (size_t)(what))
int main(void) {
    SHOW(sizeof(OrvaneDatabase)); SHOW(offsetof(OrvaneDatabase, access_mode));
    SHOW(offsetof(OrvaneDatabase, image)); SHOW(sizeof(OrvaneResult));
    SHOW(offsetof(OrvaneResult, latitude)); SHOW(offsetof(OrvaneResult, supplement_3));
    SHOW(sizeof(OrvaneView)); SHOW(offsetof(OrvaneView, latitude));
    SHOW(offsetof(OrvaneView, storage)); SHOW(sizeof(OrvaneAddress)); SHOW(sizeof(OrvaneRange));
    SHOW(sizeof(OrvaneOpenFailure)); SHOW(sizeof(OrvaneVerifyReport));
    SHOW(offsetof(OrvaneVerifyReport, field)); SHOW(sizeof(OrvaneDatabaseFacts));
    SHOW(offsetof(OrvaneDatabaseFacts, image_users)); SHOW(sizeof(OrvaneFileIdentity));
    SHOW(sizeof(OrvaneSharedReport)); SHOW(sizeof(AccessMode)); SHOW(sizeof(OrvaneField));
    SHOW(OrvaneFieldCount); SHOW(ORVANE_ALL_FIELDS); SHOW(ORVANE_TYPE_COUNT);
    return 0;
}
"""


def compile_command(compiler, flags):
    extra = ["-fsanitize=" + SANITIZED] if SANITIZED else []
    return [compiler] + flags + STRICT + extra + ["-I" + d for d in INCLUDES]


def declared_functions():
    """The Orvane_ functions the installed headers declare."""
    names = set()
    for header in INSTALLED:
        for folder in INCLUDES:
            path = os.path.join(folder, "orvane", header)
            if os.path.exists(path):
                with open(path) as f:
                    text = re.sub(r"//[^\n]*", "", f.read())
                names |= set(re.findall(r"\b(Orvane_\w+)\(", text))
    return names


def code_block(guide, language, containing):
    """The first fenced block of language in the guide that holds the text containing."""
    with open(os.path.join(SOURCE, "docs", guide)) as f:
        blocks = re.findall(r"^```%s\n(.*?)^```$" % language, f.read(), re.S | re.M)
    return next(b for b in blocks if containing in b)


def city_database(folder):
    csv = os.path.join(folder, "city.csv")
    with open(csv, "w") as f:
        f.write("8.8.8.0,8.8.8.255,US,United States,California,Mountain View\n")
    subprocess.run([BUILD_TOOL, "--type", "3", csv, os.path.join(folder, "city.bin")],
                   check=True, capture_output=True)


class Library(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="orvane-library-")
        self.folder = self._folder.name

    def tearDown(self):
        self._folder.cleanup()

    def test_headers_compile_alone_as_c_and_as_cxx(self):
        for header in INSTALLED + ["orvane_writer.h"]:
            for compiler, flags in LANGUAGES:
                with self.subTest(header=header, flags=flags):
                    done = subprocess.run(
                        compile_command(compiler, flags) + ["-fsyntax-only", "-"],
                        input='#include "orvane/%s"\nint main(void) { return 0; }\n' % header,
                        capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)

    def test_records_are_laid_out_alike_in_c_and_cxx(self):
        shown = []
        for compiler, flags in LANGUAGES:
            program = os.path.join(self.folder, "layout")
            subprocess.run(compile_command(compiler, flags) + ["-o", program, "-"],
                           input=LAYOUT, text=True, check=True)
            shown.append(subprocess.run([program], capture_output=True, text=True,
                                        check=True).stdout)
        self.assertEqual(shown[0], shown[1])
        self.assertEqual(shown[0], shown[2])
        self.assertIn("OrvaneFieldCount 28\n", shown[0])

    def test_exports_are_the_public_functions_under_the_version_node(self):
        dynamic = subprocess.run(["readelf", "-d", LIBRARY], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn("Library soname: [liborvane.so.1]", dynamic)
        symbols = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True,
                                 text=True, check=True).stdout.split("\n")
        exported = {}
        for line in filter(None, symbols):
            _, kind, name = line.split()
            exported[name] = kind
        self.assertEqual(exported.pop("ORVANE_1.0"), "A")  # the version node itself
        functions = {name.split("@@")[0] for name in exported}
        self.assertEqual({name.split("@")[-1] for name in exported}, {"ORVANE_1.0"},
                         "every export under ORVANE_1.0, as its default version")
        self.assertTrue(all("@@" in name and kind == "T" for name, kind in exported.items()))
        self.assertEqual(functions, declared_functions())
        with open(MAP) as f:
            listed = set(re.findall(r"^\s+(Orvane_\w+);", f.read(), re.M))
        self.assertEqual(listed, functions)

    def install(self, root):
        for component in ("library", "dev"):
            subprocess.run(["cmake", "--install", BUILD, "--component", component],
                           env=dict(os.environ, DESTDIR=root), check=True, capture_output=True)
        prefix = subprocess.run(["cmake", "-LA", "-N", BUILD], capture_output=True, text=True,
                                check=True).stdout
        return re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", prefix, re.M).group(1)

    def test_installed_files_and_the_guide_example_built_with_pkg_config(self):
        root = os.path.join(self.folder, "root")
        prefix = self.install(root)
        installed = sorted(os.path.relpath(p, root + prefix)
                           for p in glob.glob(root + prefix + "/**", recursive=True)
                           if not os.path.isdir(p))
        libdir = os.path.dirname(next(p for p in installed if p.endswith("liborvane.so")))
        self.assertEqual(installed, sorted(
            ["include/orvane/" + h for h in INSTALLED] +
            [os.path.join(libdir, name) for name in
             ("liborvane.so", "liborvane.so.1", "liborvane.so.1.0.0", "pkgconfig/orvane.pc")]))
        self.assertEqual(os.readlink(os.path.join(root + prefix, libdir, "liborvane.so")),
                         "liborvane.so.1")
        if SANITIZED:
            self.skipTest("the guide's plain cc line has no sanitizer runtime to link")
        with open(os.path.join(self.folder, "example.c"), "w") as f:
            f.write(code_block("engine.md", "c", "Orvane_open_database"))
        city_database(self.folder)
        commands = code_block("engine.md", "sh", "pkg-config --cflags --libs orvane")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(root + prefix, libdir, "pkgconfig"),
                   PKG_CONFIG_SYSROOT_DIR=root,
                   LD_LIBRARY_PATH=os.path.join(root + prefix, libdir))
        done = subprocess.run(["sh", "-e", "-c", commands], cwd=self.folder, env=env,
                              capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout, "8.8.8.8 US Mountain View\n")
        cxx = subprocess.run(["./example-cxx", "city.bin", "8.8.8.8", "9.9.9.9"], cwd=self.folder,
                             env=env, capture_output=True, text=True)
        self.assertEqual(cxx.stdout, "8.8.8.8 US Mountain View\n9.9.9.9 - -\n")
        linked = subprocess.run(["ldd", os.path.join(self.folder, "example")], env=env,
                                capture_output=True, text=True).stdout
        self.assertIn(os.path.join(root + prefix, libdir, "liborvane.so.1"), linked)

    def test_abi_is_the_baseline_unless_the_soname_was_raised(self):
        if shutil.which("abidiff") is None:
            self.fail("abidiff is missing: install abigail-tools (scripts/install-deps.sh)")
        sections = subprocess.run(["readelf", "-S", LIBRARY], capture_output=True, text=True,
                                  check=True).stdout
        if ".debug_info" not in sections:
            self.skipTest("a library without debug information (a Release build) shows "
                          "symbols only; the exports are checked above")
        with open(BASELINE) as f:
            baseline_soname = re.search(r"soname='([^']*)'", f.read()).group(1)
        dynamic = subprocess.run(["readelf", "-d", LIBRARY], capture_output=True, text=True,
                                 check=True).stdout
        soname = re.search(r"Library soname: \[([^\]]*)\]", dynamic).group(1)
        done = subprocess.run(["abidiff", BASELINE, LIBRARY], capture_output=True, text=True)
        self.assertFalse(done.returncode & 3, "abidiff failed: " + done.stdout + done.stderr)
        # abidiff marks a removed function incompatible, a changed one (a record it reaches
        # grown, a parameter's type) only as a change: either breaks callers. Added ones
        # do not.
        summary = re.findall(r"changes summary: (\d+) Removed, (\d+) Changed", done.stdout)
        broken = done.returncode & 8 or any(int(r) or int(c) for r, c in summary)
        if broken and soname == baseline_soname:
            self.fail("an incompatible change of the ABI of %s; raise ORVANE_SOVERSION "
                      "(engine/CMakeLists.txt) and the version node, or keep the interface:\n%s"
                      % (soname, done.stdout))
        if done.returncode & 4:
            print("ABI changes (make abi-baseline records them):\n" + done.stdout)

if __name__ == "__main__":
    unittest.main(verbosity=2)
