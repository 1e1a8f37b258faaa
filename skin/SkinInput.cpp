// Keypad input of the handset window: hit testing, key presses, dragging, closing.
#include "app/CSIPPHONEDlg.h"

int CSIPPHONEDlg::HitTestKey(int, int) {
    return 0;
}
void CSIPPHONEDlg::PressKey(int) {}
LRESULT CSIPPHONEDlg::OnMouseMove(WPARAM, LPARAM) {
    return 0;
}
LRESULT CSIPPHONEDlg::OnLButtonDown(WPARAM, LPARAM) {
    return 0;
}
LRESULT CSIPPHONEDlg::OnLButtonUp(WPARAM, LPARAM) {
    return 0;
}
LRESULT CSIPPHONEDlg::OnKeyDown(WPARAM, LPARAM) {
    return 0;
}
LRESULT CSIPPHONEDlg::OnKeyUp(WPARAM, LPARAM) {
    return 0;
}
