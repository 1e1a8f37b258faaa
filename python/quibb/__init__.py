"""Tests of a gateway's handset interface: simulators and gateways that start and end with a
test (quibb.Simulator, quibb.Gateway), the handset client (quibb.Handset), a pytest plugin
(quibb.plugin), and the session report of a capture (quibb.report, standing on its own)."""

from quibb.handset import (KEYS, BadReference, Displaced, Handset, HandsetError,  # noqa: F401
                           NoSimulator, NotAnswering, NotIdle, ScreenMismatch, ScreenUnchanged)
from quibb.instances import Gateway, InstanceError, Simulator  # noqa: F401
