#include "platform/framework/DrawDib.h"

#include <new>

struct DrawDibService {};

HDRAWDIB DrawDibOpen() {
    return new (std::nothrow) DrawDibService;
}

bool DrawDibClose(HDRAWDIB hdd) {
    if (hdd == nullptr) {
        return false;
    }
    delete hdd;
    return true;
}

bool DrawDibDraw(HDRAWDIB hdd, CDC* dc, int xDst, int yDst, int dxDst, int dyDst,
                 const BITMAPINFOHEADER* header, const void* bits, int xSrc, int ySrc, int dxSrc,
                 int dySrc, UINT /*flags*/) {
    if (hdd == nullptr || dc == nullptr || header == nullptr || bits == nullptr) {
        return false;
    }
    const int oldMode = dc->SetStretchBltMode(HALFTONE);
    const int lines = dc->StretchDIBits(xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, bits,
                                        *header, DIB_RGB_COLORS, SRCCOPY);
    dc->SetStretchBltMode(oldMode);
    return lines != 0;
}
