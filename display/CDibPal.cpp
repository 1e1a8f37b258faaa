/*
 * Turns a surface's colour table into a platform palette by copying it into a temporary record and
 * handing the palette created from that to Attach.
 */
#include "display/CDibPal.h"

#include <memory>
#include <new>

#include "display/CDib.h"

const CRuntimeClass CDibPal::kRuntimeClass{"CDibPal", &CPalette::kRuntimeClass};

const CRuntimeClass* CDibPal::GetRuntimeClass() const {
    return &kRuntimeClass;
}

bool CDibPal::BuildFromDib(const CDib& dib) {
    const BITMAPINFOHEADER* header = dib.Header();
    if (header == nullptr) {
        return false;
    }
    const uint32_t n = CDib::CountColours(header);
    // Checked before the count is narrowed to 16 bits and drives the copy loop.
    if (n == 0 || n > kMaxPaletteEntries) {
        return false;
    }
    std::unique_ptr<LOGPALETTE> record(new (std::nothrow) LOGPALETTE{});
    if (record == nullptr) {
        return false;
    }
    record->palVersion = 0x300;
    record->palNumEntries = static_cast<uint16_t>(n);
    const RGBQUAD* table = dib.ColourTable();
    for (uint32_t i = 0; i < n; ++i) {
        // RGBQUAD stores blue first, a palette entry red first; a block copy would swap them.
        record->palPalEntry[i] = {table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
    }
    return Attach(::CreatePalette(record.get()));
}
