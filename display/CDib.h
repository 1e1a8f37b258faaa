#pragma once
// A device-independent bitmap in memory: its header, colour table and pixel bits, with a palette
// object built from the colour table, drawn stretched into a drawing context.
//
// A surface is empty, holds a bitmap whose bits it owns (CreateBlank, the loaders), or holds one
// whose bits it borrows (AttachBitmap, LoadFromResourceName); borrowed bits are never freed or
// written by the surface. Operations that report a result leave the surface as it was when they
// return false, except where noted. Not thread-safe: the owner serialises its use.

#include <cstddef>
#include <cstdint>

#include "platform/framework/DibTypes.h"
#include "platform/framework/DrawDib.h"
#include "platform/framework/File.h"
#include "platform/framework/Gdi.h"
#include "platform/framework/Palette.h"

class CDibPal;

inline constexpr uint32_t kDibMaxColours = 256;

// The 40-byte header followed by room for the largest colour table, and nothing beyond.
struct DibHeaderBlock {
    BITMAPINFOHEADER header;
    RGBQUAD colours[kDibMaxColours];
};
static_assert(sizeof(DibHeaderBlock) == 1064);

class CDib : public CObject {
  public:
    static const CRuntimeClass kRuntimeClass;

    // A black 16 x 16 bitmap of 8 bits per pixel with a grey ramp of 256 entries.
    CDib();
    CDib(const CDib&) = delete;
    CDib& operator=(const CDib&) = delete;

    const CRuntimeClass* GetRuntimeClass() const override;
    ~CDib() override;

    // Width and height fields of the header; 0 while empty.
    virtual int32_t PixelWidth() const;
    virtual int32_t PixelHeight() const;
    // Back to empty: frees the palette object, the header and owned bits.
    virtual void FreeAll();
    // Copies the 40-byte header and its colour table from info and borrows bits. False when
    // memory runs out (the surface then holds no header) or when info's colour count exceeds
    // kDibMaxColours (the surface unchanged).
    virtual bool AttachBitmap(const BITMAPINFOHEADER* info, void* bits);
    // A black 8-bit bitmap with the grey ramp. False for a negative width or a size beyond
    // what any loader accepts (surface unchanged), or when memory runs out (surface empty).
    virtual bool CreateBlank(int32_t width, int32_t height);
    // A new palette object from the colour table; it holds no platform palette when the table
    // is empty.
    virtual void RebuildPalette();
    // Replaces black, white, 0x80 grey and 0xC0 grey table entries by the button colours.
    virtual void UseSystemColours();
    virtual bool LoadFromResourceId(uint16_t id);
    virtual bool LoadFromFileName(const char* path);
    // Reads a bitmap file (40-byte or 12-byte header) from the stream's current position.
    // False for anything else, for a file that ends early, for more than kDibMaxColours
    // colours, for bits that cannot hold the rows the header describes, and for a bits size
    // that is negative or larger than kDibMaxBitsBytes.
    virtual bool LoadFromStream(CFile& file);
    // The program's resources have numeric names only, written "#<number>"; they are looked up
    // among the bitmaps. Any other name is not found.
    virtual bool LoadFromResourceName(const char* name);
    // Draws nothing when the rectangle's width or height does not fit 32 bits.
    virtual void DrawStretched(CDC* dc, int32_t left, int32_t top, int32_t right, int32_t bottom);
    virtual void DrawAtPoint(CDC* dc, int32_t x, int32_t y);
    // Heap blocks for bits; a size of 0 still gives a block.
    virtual void* AllocateBits(std::size_t size);
    virtual void ReleaseBits(void* bits);

    // Colour-table entries of a BITMAPINFOHEADER or a 12-byte BITMAPCOREHEADER.
    static uint32_t CountColours(const void* header);

    static constexpr std::size_t kDibMaxBitsBytes = std::size_t{256} << 20;

    // Null while empty.
    const BITMAPINFOHEADER* Header() const { return m_header ? &m_header->header : nullptr; }
    const RGBQUAD* ColourTable() const { return m_header ? m_header->colours : nullptr; }
    const void* Bits() const { return m_bits; }
    bool OwnsBits() const { return m_ownsBits != 0; }
    const CDibPal* Palette() const { return m_palette; }

  private:
    DibHeaderBlock* m_header = nullptr;
    void* m_bits = nullptr;
    uint32_t m_ownsBits = 1;
    CDibPal* m_palette = nullptr;
    HDRAWDIB m_drawDib = nullptr;
};
