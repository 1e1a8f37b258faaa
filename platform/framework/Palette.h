#pragma once
// Object base with run-time class records, logical palettes and the system colours.
//
// Drawing contexts here are 32-bit, so a palette never changes a pixel: it is kept only as the
// list of entries it was made from. Selecting and realizing one into a context succeed and have
// no effect on what is drawn.

#include <cstdint>

#include "platform/framework/Messages.h"
#include "platform/framework/Types.h"

class CArchive;

// The name of a class and its base, for IsKindOf.
struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;
};

class CObject {
  public:
    static const CRuntimeClass kRuntimeClass;

    virtual const CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    // There is no archive format; the base does nothing.
    virtual void Serialize(CArchive& archive);

    // True when the object's class is cls or derives from it.
    bool IsKindOf(const CRuntimeClass* cls) const;

  protected:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
};

struct PALETTEENTRY {
    uint8_t peRed;
    uint8_t peGreen;
    uint8_t peBlue;
    uint8_t peFlags;
};

inline constexpr int kMaxPaletteEntries = 256;

// Room for the largest palette a bitmap's colour table can give.
struct LOGPALETTE {
    uint16_t palVersion;  // 0x300
    uint16_t palNumEntries;
    PALETTEENTRY palPalEntry[kMaxPaletteEntries];
};

// A platform palette: a copy of the record it was created from.
struct PaletteObject;
using HPALETTE = PaletteObject*;

// Null when the record is null or has more than kMaxPaletteEntries entries, or memory runs out.
HPALETTE CreatePalette(const LOGPALETTE* record);
// Frees a palette made by CreatePalette; false for null.
bool DeleteObject(HPALETTE palette);

class CPalette : public CObject {
  public:
    static const CRuntimeClass kRuntimeClass;

    CPalette() = default;
    CPalette(const CPalette&) = delete;
    CPalette& operator=(const CPalette&) = delete;
    // Deletes the platform palette it holds.
    ~CPalette() override;
    const CRuntimeClass* GetRuntimeClass() const override;

    bool CreatePalette(const LOGPALETTE* record);
    // Takes palette over; false (holding nothing) for null. A palette held before is deleted.
    bool Attach(HPALETTE palette);
    HPALETTE Detach();
    bool DeleteObject();
    HPALETTE GetSafeHandle() const { return m_hObject; }

    // 0 while no platform palette is held.
    UINT GetEntryCount() const;
    // Copies up to count entries from start; returns how many were copied.
    UINT GetPaletteEntries(UINT start, UINT count, PALETTEENTRY* entries) const;

  private:
    HPALETTE m_hObject = nullptr;
};

class CDC;

// Returns the palette the context had before (the stock default palette), or null when palette
// or dc is null. The context itself is not changed.
HPALETTE SelectPalette(CDC* dc, HPALETTE palette, bool forceBackground);
// The number of entries mapped into the system palette: always 0 in a 32-bit context.
UINT RealizePalette(CDC* dc);

inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_BTNSHADOW = 16;
inline constexpr int COLOR_BTNTEXT = 18;
inline constexpr int COLOR_BTNHIGHLIGHT = 20;

// Fixed colours of our own: text 0x000000, highlight 0xFFFFFF, shadow 0xA0A0A0,
// face 0xF0F0F0; 0 for any other index.
ColorRef GetSysColor(int index);
