"""A test suite of the demo gateway's handset interface, written with the quibb pytest plugin.

Run it (from the source tree, after building):
    PYTHONPATH=python python3 -m pytest -p quibb.plugin -n 4 examples/
Make the golden pictures of a new test (or take a changed screen as the new truth):
    ... --quibb-update-goldens=missing      (or =changed)
"""

import re
import time

import pytest

# The clock of the status bar and the home screen's big clock and date, for tests that let the
# clock run.
STATUS_CLOCK = (40, 0, 48, 12)
HOME_CLOCK_AND_DATE = (0, 22, 128, 52)


@pytest.mark.quibb_clock("2027-01-03T12:34")
def test_home_screen_with_the_clock_frozen(handset, expect_screen):
    expect_screen("home")


def test_home_screen_with_the_clock_masked(handset, expect_screen):
    expect_screen("home", masks=[STATUS_CLOCK, HOME_CLOCK_AND_DATE])


@pytest.mark.quibb_clock("12:00")
def test_menu_opens_on_ok_and_moves_with_the_ring(handset, expect_screen):
    handset.press("ok", wait_change=True)
    expect_screen("menu")
    handset.press("down", wait_change=True)
    expect_screen("menu_call_list")
    handset.press("soft4", wait_change=True)
    expect_screen("home")


@pytest.mark.quibb_clock("12:00")
def test_volume_setting_goes_up_and_stays_within_its_range(handset, expect_screen):
    handset.press("ok", "down", "down", "ok", "ok")    # menu, settings, volume
    expect_screen("volume_5")
    handset.press("up", "up", "up", "up")              # 5 -> 7, then no further
    expect_screen("volume_7")
    handset.press("soft4")                             # back to the settings
    expect_screen("settings_volume_7")


@pytest.mark.quibb_clock("12:00")
def test_ring_tone_choice_is_marked(handset, expect_screen):
    handset.press("ok", "down", "down", "ok", "down", "ok")   # menu, settings, ring tone
    expect_screen("ring_tones")
    handset.press("down", "ok")
    expect_screen("settings_second_ring_tone")


@pytest.mark.quibb_clock("12:00")
def test_each_test_starts_at_home_with_default_settings(handset, expect_screen):
    # The volume test above turned it up on its own gateway; this one sees the default.
    handset.press("ok", "down", "down", "ok", "ok")
    expect_screen("volume_5")


@pytest.mark.quibb_clock("12:00")
def test_soft_keys_one_and_four_together_go_home_from_anywhere(handset, expect_screen):
    handset.press("ok", "down", "down", "ok", "ok")    # deep in the settings
    handset.chord("soft1", "soft4")
    expect_screen("home")
    handset.press("3", "0")                            # dialling
    handset.chord("soft1", "soft4")
    expect_screen("home")


def _frames(simulator, direction):
    """How many audio frames went that way ("gw>hs" or "hs>gw") so far, from the trace."""
    with open(simulator.stderr_path, errors="replace") as f:
        return len(re.findall(direction + r" a/s ", f.read()))


def _wait_for(predicate, timeout, handset):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "gave up waiting after %g s" % timeout
        time.sleep(0.02)


@pytest.mark.quibb_clock("12:00")
def test_a_call_rings_back_then_echoes_the_microphone(handset_factory, expect_screen, tmp_path):
    # The microphone reads a file of noise (SDL's disk driver); what is played goes nowhere.
    noise = tmp_path / "microphone.raw"
    noise.write_bytes(bytes((i * 37 + 11) & 0xFF for i in range(1 << 20)))
    handset = handset_factory(env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": "/dev/null",
                                   "SDL_DISKAUDIOFILEIN": str(noise)})
    call_timer = (0, 86, 128, 24)
    # On the home screen 5 is OK (the menu): soft key 4 opens the dial screen first.
    handset.press("soft4", "5", "0", "0")
    expect_screen("dial_500", target=handset)
    handset.press("soft1", wait_change=True)
    expect_screen("calling_voicemail", target=handset, masks=[call_timer])
    # The ring-back comes as the gateway's audio while it rings.
    _wait_for(lambda: _frames(handset.simulator, "gw>hs") > 0, 5, handset)
    # After two rings the other side answers: the microphone goes out and comes back.
    _wait_for(lambda: _frames(handset.simulator, "hs>gw") > 0, 10, handset)
    expect_screen("talking_voicemail", target=handset, masks=[call_timer])
    # The trace reaches its file through a queue of its own: give it time under load.
    sent, received = _frames(handset.simulator, "hs>gw"), _frames(handset.simulator, "gw>hs")
    _wait_for(lambda: _frames(handset.simulator, "hs>gw") > sent, 5, handset)
    _wait_for(lambda: _frames(handset.simulator, "gw>hs") > received, 5, handset)
    with open(handset.gateway.log_path) as log:
        assert "call answered" in log.read()
    handset.press("soft4", wait_change=True)
    expect_screen("call_ended", target=handset, masks=[call_timer])
