"""A tool that hangs (see hang.py), writing its process ids to $FAKE_HANG_PIDS."""

import os

from hang import hang

hang(os.environ["FAKE_HANG_PIDS"])
