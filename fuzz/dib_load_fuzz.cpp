// Loads arbitrary bytes as a bitmap file, through the surface's stream loader and the
// platform's bitmap loader, and draws whatever was accepted, so that a header a loader lets
// through but whose bits are too few shows up as a read past the buffer.
#include <cstddef>
#include <cstdint>

#include "display/CDib.h"
#include "platform/framework/File.h"
#include "platform/framework/Gdi.h"

namespace {

// Shrinking, copying and enlarging, so that every stretch path reads the source.
void DrawDib(CDib& dib) {
    CBitmap target;
    if (!target.CreateCompatibleBitmap(16, 16)) {
        return;
    }
    CDC dc(&target);
    dc.SetStretchBltMode(HALFTONE);
    dib.DrawStretched(&dc, 0, 0, 16, 16);
    dib.DrawStretched(&dc, -3, -5, 37, 29);
    dib.DrawAtPoint(&dc, -1, -2);
}

void DrawBitmap(CBitmap& bitmap) {
    CDC src(&bitmap);
    for (const bool mono : {false, true}) {
        CBitmap target;
        if (!(mono ? target.CreateMonoBitmap(16, 16) : target.CreateCompatibleBitmap(16, 16))) {
            return;
        }
        CDC dc(&target);
        dc.SetStretchBltMode(HALFTONE);
        dc.StretchBlt(0, 0, 16, 16, &src, 0, 0, bitmap.Width(), bitmap.Height(), SRCCOPY);
        dc.StretchBlt(-2, -2, 37, 29, &src, 0, 0, bitmap.Width(), bitmap.Height(), SRCAND);
        dc.BitBlt(0, 0, 16, 16, &src, 0, 0, SRCPAINT);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CMemFile file(data, size);
    CDib dib;
    if (dib.LoadFromStream(file)) {
        DrawDib(dib);
        dib.UseSystemColours();
        // A copy of the header with borrowed bits draws the same.
        CDib borrowed;
        if (borrowed.AttachBitmap(dib.Header(), const_cast<void*>(dib.Bits()))) {
            DrawDib(borrowed);
        }
    }
    CBitmap bitmap;
    if (bitmap.LoadFromBmpData(data, size)) {
        DrawBitmap(bitmap);
    }
    return 0;
}
