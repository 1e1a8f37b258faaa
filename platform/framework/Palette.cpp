#include "platform/framework/Palette.h"

#include <new>

struct PaletteObject {
    LOGPALETTE record;
};

namespace {

// What every context holds before a palette is selected; never freed.
PaletteObject g_defaultPalette{{0x300, 0, {}}};

}  // namespace

const CRuntimeClass CObject::kRuntimeClass{"CObject", nullptr};

const CRuntimeClass* CObject::GetRuntimeClass() const {
    return &kRuntimeClass;
}

void CObject::Serialize(CArchive& /*archive*/) {}

bool CObject::IsKindOf(const CRuntimeClass* cls) const {
    for (const CRuntimeClass* c = GetRuntimeClass(); c != nullptr; c = c->m_pBaseClass) {
        if (c == cls) {
            return true;
        }
    }
    return false;
}

HPALETTE CreatePalette(const LOGPALETTE* record) {
    if (record == nullptr || record->palNumEntries > kMaxPaletteEntries) {
        return nullptr;
    }
    auto* palette = new (std::nothrow) PaletteObject;
    if (palette != nullptr) {
        palette->record = *record;
    }
    return palette;
}

bool DeleteObject(HPALETTE palette) {
    if (palette == nullptr || palette == &g_defaultPalette) {
        return false;
    }
    delete palette;
    return true;
}

const CRuntimeClass CPalette::kRuntimeClass{"CPalette", &CObject::kRuntimeClass};

CPalette::~CPalette() {
    DeleteObject();
}

const CRuntimeClass* CPalette::GetRuntimeClass() const {
    return &kRuntimeClass;
}

bool CPalette::CreatePalette(const LOGPALETTE* record) {
    return Attach(::CreatePalette(record));
}

bool CPalette::Attach(HPALETTE palette) {
    if (palette != m_hObject) {
        DeleteObject();
    }
    m_hObject = palette;
    return palette != nullptr;
}

HPALETTE CPalette::Detach() {
    HPALETTE palette = m_hObject;
    m_hObject = nullptr;
    return palette;
}

bool CPalette::DeleteObject() {
    return ::DeleteObject(Detach());
}

UINT CPalette::GetEntryCount() const {
    return m_hObject == nullptr ? 0 : m_hObject->record.palNumEntries;
}

UINT CPalette::GetPaletteEntries(UINT start, UINT count, PALETTEENTRY* entries) const {
    const UINT total = GetEntryCount();
    if (entries == nullptr || start >= total) {
        return 0;
    }
    const UINT copied = count < total - start ? count : total - start;
    for (UINT i = 0; i < copied; ++i) {
        entries[i] = m_hObject->record.palPalEntry[start + i];
    }
    return copied;
}

HPALETTE SelectPalette(CDC* dc, HPALETTE palette, bool /*forceBackground*/) {
    if (dc == nullptr || palette == nullptr) {
        return nullptr;
    }
    return &g_defaultPalette;
}

UINT RealizePalette(CDC* /*dc*/) {
    return 0;
}

ColorRef GetSysColor(int index) {
    switch (index) {
        case COLOR_BTNTEXT:
            return RGB(0x00, 0x00, 0x00);
        case COLOR_BTNHIGHLIGHT:
            return RGB(0xFF, 0xFF, 0xFF);
        case COLOR_BTNSHADOW:
            return RGB(0xA0, 0xA0, 0xA0);
        case COLOR_BTNFACE:
            return RGB(0xF0, 0xF0, 0xF0);
        default:
            return 0;
    }
}
