// Loads arbitrary bytes as a bitmap file and draws whatever was accepted, so that a header the
// loader lets through but whose bits are too few shows up as a read past the buffer.
#include <cstddef>
#include <cstdint>

#include "display/CDib.h"
#include "platform/File.h"
#include "platform/Gdi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CMemFile file(data, size);
    CDib dib;
    if (dib.LoadFromStream(file)) {
        CBitmap target;
        if (target.CreateCompatibleBitmap(16, 16)) {
            CDC dc(&target);
            dc.SetStretchBltMode(HALFTONE);
            dib.DrawStretched(&dc, 0, 0, 16, 16);
        }
        dib.UseSystemColours();
    }
    return 0;
}
