"""The module file and its installation: one exported symbol, and `make install`'s layout
(scripts/install-module.sh with DESTDIR) that a2enmod and apache2 accept."""

import os
import shutil
import subprocess
import tempfile
import unittest

import orvane_httpd as h

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LOAD_LINE = "LoadModule Orvane_module /usr/lib/apache2/modules/mod_orvane.so\n"


class ModuleFileTests(unittest.TestCase):

    def test_exports_only_the_module_record(self):
        out = subprocess.run(["nm", "-D", "--defined-only", h.MODULE_FILE], check=True,
                             capture_output=True, text=True).stdout
        self.assertEqual([line.split()[-1] for line in out.splitlines()], ["Orvane_module"])


class InstallTests(unittest.TestCase):

    def setUp(self):
        self.dest = tempfile.mkdtemp(prefix="orvane-install-")
        self.addCleanup(shutil.rmtree, self.dest, True)
        env = dict(os.environ, DESTDIR=self.dest)
        subprocess.run([os.path.join(SOURCE_DIR, "scripts", "install-module.sh"),
                        h.MODULE_FILE], check=True, capture_output=True, env=env, timeout=120)
        self.conf_dir = os.path.join(self.dest, "etc", "apache2")
        self.installed = os.path.join(self.dest, "usr/lib/apache2/modules/mod_orvane.so")

    def test_layout(self):
        with open(self.installed, "rb") as a, open(h.MODULE_FILE, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(os.stat(self.installed).st_mode & 0o777, 0o644)
        available = os.path.join(self.conf_dir, "mods-available")
        self.assertEqual(sorted(os.listdir(available)), ["orvane.conf", "orvane.load"])
        with open(os.path.join(available, "orvane.load")) as f:
            self.assertEqual(f.read(), LOAD_LINE)

    def test_a2enmod_enables_it_and_apache_accepts_the_configuration(self):
        enabled = os.path.join(self.conf_dir, "mods-enabled")
        os.makedirs(enabled)
        env = dict(os.environ, APACHE_CONFDIR=self.conf_dir, APACHE_ENVVARS="/dev/null",
                   APACHE_STATE_DIRECTORY=os.path.join(self.dest, "state"))
        subprocess.run(["a2enmod", "-q", "orvane"], check=True, capture_output=True, env=env,
                       timeout=60)
        self.assertEqual(sorted(os.listdir(enabled)), ["orvane.conf", "orvane.load"])
        for name in ("orvane.conf", "orvane.load"):
            self.assertEqual(os.readlink(os.path.join(enabled, name)),
                             "../mods-available/" + name)

        # The enabled files as Debian's apache2.conf includes them, with the staged path.
        with open(os.path.join(enabled, "orvane.load")) as f:
            load = f.read().replace("/usr/lib/apache2/modules", os.path.dirname(self.installed))
        root = h.Root()
        self.addCleanup(root.remove)
        root.write("conf/orvane.load", load)
        status, out, err = h.config_test(
            root, 'Include "{root}/conf/orvane.load"\nInclude "%s"\n'
            % os.path.join(enabled, "orvane.conf"), load_module=False)
        self.assertEqual((status, out), (0, ""), err)


if __name__ == "__main__":
    unittest.main()
