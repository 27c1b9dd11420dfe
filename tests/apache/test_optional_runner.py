"""run_if_apache.py, the runner of package builds: it skips a suite only when no plain
Apache can start, never because the module breaks the server."""

import os
import subprocess
import sys
import unittest

import orvane_httpd as h

RUNNER = os.path.join(os.path.dirname(os.path.abspath(h.__file__)), "run_if_apache.py")
SUITES = os.path.dirname(os.path.abspath(__file__))


def run(suite, **environment):
    return subprocess.run([sys.executable, RUNNER, suite], capture_output=True, text=True,
                          timeout=280, env=dict(os.environ, **environment), cwd=SUITES)


class OptionalRunnerTests(unittest.TestCase):

    def test_skips_where_no_apache_starts(self):
        for apache in ("/nonexistent/apache2", "/bin/false"):
            with self.subTest(apache=apache):
                r = run("test_module_file", ORVANE_APACHE=apache)
                self.assertEqual(r.returncode, 77, r.stdout + r.stderr)
                self.assertIn("skipped: no Apache can start here", r.stdout)

    def test_a_module_that_breaks_the_server_still_fails(self):
        # Any file that is no module: the plain server starts, the suite runs and fails.
        r = run("test_configuration", ORVANE_MODULE_FILE=h.BUILD_TOOL)
        self.assertNotIn(r.returncode, (0, 77), r.stdout + r.stderr)
        self.assertIn("FAILED", r.stderr)


if __name__ == "__main__":
    unittest.main()
