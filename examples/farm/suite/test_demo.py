"""An example suite of the demo gateway's interface, as a farm runs it: every test starts and
ends at the home screen of a simulator of its worker's own."""

import pytest

from conftest import SOFT_BAR, TITLE, region_of


def _home(phone):
    return phone.wait_region(SOFT_BAR, phone.home_bar)


def test_ok_opens_the_menu_and_back_returns(phone):
    home = _home(phone)
    phone.press("ok")
    menu = phone.wait_change(home, SOFT_BAR)
    assert region_of(menu, SOFT_BAR) != phone.home_bar
    phone.press("soft4")
    phone.wait_region(SOFT_BAR, phone.home_bar)


def test_soft1_opens_the_same_menu_as_ok(phone):
    home = _home(phone)
    phone.press("ok")
    by_ok = phone.wait_change(home, SOFT_BAR)
    phone.press("soft4")
    home = _home(phone)
    phone.press("soft1")
    by_soft1 = phone.wait_change(home, SOFT_BAR)
    assert region_of(by_soft1, TITLE) == region_of(by_ok, TITLE)


@pytest.mark.parametrize("digit", ["1", "5", "9"])
def test_a_digit_opens_the_dial_screen(phone, digit):
    home = _home(phone)
    phone.press(digit)
    dial = phone.wait_change(home, SOFT_BAR)
    assert region_of(dial, SOFT_BAR) != phone.home_bar


def test_the_menu_wraps_around(phone):
    home = _home(phone)
    phone.press("ok")
    first = phone.wait_change(home, SOFT_BAR)
    screen = first
    for _ in range(4):
        phone.press("down")
        screen = phone.wait_change(screen)
    phone.press("down")
    # Five entries: the fifth step is back on the first.
    phone.wait_region((0, 30, 128, 84), region_of(first, (0, 30, 128, 84)))


def test_about_and_back_to_the_menu(phone):
    home = _home(phone)
    phone.press("ok")
    menu = phone.wait_change(home, SOFT_BAR)
    screen = menu
    for _ in range(4):
        phone.press("down")
        screen = phone.wait_change(screen)
    phone.press("ok")
    about = phone.wait_change(screen, TITLE)
    assert region_of(about, TITLE) != region_of(menu, TITLE)
    phone.press("soft4")
    phone.wait_region(TITLE, region_of(menu, TITLE))


def test_dialled_digits_can_be_cleared(phone):
    home = _home(phone)
    phone.press("4")
    one = phone.wait_change(home, SOFT_BAR)
    phone.press("2")
    two = phone.wait_change(one)
    phone.press("soft3")
    phone.wait_region((0, 30, 128, 84), region_of(one, (0, 30, 128, 84)))
    assert two != one
