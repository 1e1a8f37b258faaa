/*
 * Builds the main dialog's template on the first call and returns that same object every time.
 */
#include "app/Resource.h"

const DialogTemplate& MainDialogTemplate() {
    static const DialogTemplate kTemplate{
        112,
        286,
        {
            {IDC_DISPLAY, Rect{24, 78, 24 + 64, 78 + 64}, true, true, u""},
            {IDC_KEYPAD, Rect{14, 144, 14 + 86, 144 + 118}, false, false, u"Static"},
        }};
    return kTemplate;
}
