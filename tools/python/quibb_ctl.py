"""The handset client under its older name: everything of quibb.handset (python/quibb/ in the
source tree, installed beside this module), so `from quibb_ctl import Handset` keeps working.
"""

import os
import sys

_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
if os.path.isdir(os.path.join(_SOURCE, "quibb")) and os.path.abspath(_SOURCE) not in sys.path:
    sys.path.insert(0, os.path.abspath(_SOURCE))

from quibb import handset as _handset  # noqa: E402

# The private names too (the soak and the tests take the channel's numbers from here).
globals().update({name: value for name, value in vars(_handset).items()
                  if not name.startswith("__")})
