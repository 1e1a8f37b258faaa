// Painting of the handset window: the skin with the hovered key lit.
#include "app/CSIPPHONEDlg.h"

LRESULT CSIPPHONEDlg::OnPaintMessage(WPARAM, LPARAM) {
    CPaintDC dc(this);
    return 0;
}
