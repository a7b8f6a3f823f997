"""The fixture run's checks (runner_fixture_test) through rfc2217://: quilmark-autotest (also the
Windows build under Wine) reaches a simulated reader through a ser2net on the build machine's
loopback, which ctest starts (scripts/ser2net-fixture.sh) and names in the file QM_NET_URLS; its
first line is the RFC 2217 port. A short ICC run with every report, the exit statuses of a missing
port and log folder, and Ctrl+C, as against the simulator's own port.
"""

import os

URLS = os.environ["QM_NET_URLS"]
# The emulated program takes the file through its drive letter; this script reads it directly.
with open(URLS[2:] if URLS.startswith("Z:") else URLS) as urls:
    os.environ["QM_SIM_PORT"] = urls.readline().strip()

from runner_fixture_test import FixtureRunTest  # noqa: E402,F401  (run with this port)
