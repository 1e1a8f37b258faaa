#pragma once
// Software drawing: bitmaps, regions and drawing contexts over 32-bit and one-bit surfaces.
//
// Colour bitmaps hold 0x00RRGGBB pixels; one-bit bitmaps hold 0 or 1 per pixel. Both are stored
// top-down, row after row, one uint32_t per pixel. A drawing context (CDC) draws into the bitmap
// selected into it, clipped to its clip region; logical coordinates are device coordinates minus
// the viewport origin.
//
// Raster operations on colour pixels: SRCCOPY d = s, SRCAND d = d & s, SRCPAINT d = d | s.
// Between formats the usual conversion rules hold:
//   colour -> one-bit: 1 where the source pixel equals the SOURCE context's background colour.
//   one-bit -> colour: 1 becomes the DESTINATION context's background colour, 0 its text colour.
// The raster operation is applied after the conversion.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/framework/DibTypes.h"
#include "platform/framework/Types.h"

inline constexpr uint32_t SRCCOPY = 0x00CC0020;
inline constexpr uint32_t SRCAND = 0x008800C6;
inline constexpr uint32_t SRCPAINT = 0x00EE0086;

// Stretch modes. HALFTONE averages the source pixels that fall on a destination pixel;
// the others pick one source pixel (nearest).
// Averaging is area-weighted per channel and rounded, and applies only between colour images:
// a one-bit source or destination is always sampled. Sampling takes the source pixel under the
// destination pixel's centre. Equal sizes copy exactly in every mode, and each destination pixel
// depends only on the source and the two rectangles, never on the clip.
inline constexpr int BLACKONWHITE = 1;
inline constexpr int COLORONCOLOR = 3;
inline constexpr int HALFTONE = 4;

// Region combination modes and results.
inline constexpr int RGN_AND = 1;
inline constexpr int RGN_OR = 2;
inline constexpr int RGN_DIFF = 4;
inline constexpr int RGN_COPY = 5;
inline constexpr int RGN_ERROR = 0;
inline constexpr int NULLREGION = 1;
inline constexpr int SIMPLEREGION = 2;
inline constexpr int COMPLEXREGION = 3;

class CBitmap {
  public:
    CBitmap() = default;
    CBitmap(CBitmap&&) noexcept = default;
    CBitmap& operator=(CBitmap&&) noexcept = default;
    CBitmap(const CBitmap&) = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    // A colour bitmap compatible with the screen (32 bits), all black.
    bool CreateCompatibleBitmap(int width, int height);
    // A one-bit bitmap, all 0.
    bool CreateMonoBitmap(int width, int height);
    // Converts a bitmap file image (BITMAPFILEHEADER, 40-byte header, colour table, bits;
    // 1, 4, 8, 24 or 32 bits per pixel, uncompressed, bottom-up or top-down) into a colour
    // bitmap. False, leaving the bitmap as it was, for anything else or a truncated image.
    bool LoadFromBmpData(const uint8_t* data, std::size_t size);
    void DeleteObject();

    bool IsNull() const { return m_bpp == 0; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int BitsPerPixel() const { return m_bpp; }  // 32, 1, or 0 when null

    uint32_t* Bits() { return m_pixels.data(); }
    const uint32_t* Bits() const { return m_pixels.data(); }
    uint32_t Pixel(int x, int y) const {
        return m_pixels[static_cast<std::size_t>(y) * m_width + x];
    }
    void SetPixel(int x, int y, uint32_t v) {
        m_pixels[static_cast<std::size_t>(y) * m_width + x] = v;
    }

  private:
    int m_width = 0;
    int m_height = 0;
    int m_bpp = 0;
    std::vector<uint32_t> m_pixels;
};

// A set of pixels kept as non-overlapping rectangles.
class CRgn {
  public:
    bool CreateRectRgn(int left, int top, int right, int bottom);
    // The pixel set of a rectangle whose corners are quarter ellipses ellipseWidth x ellipseHeight.
    bool CreateRoundRectRgn(int left, int top, int right, int bottom, int ellipseWidth,
                            int ellipseHeight);
    // this := a <mode> b. Returns NULLREGION, SIMPLEREGION or COMPLEXREGION.
    int CombineRgn(const CRgn& a, const CRgn& b, int mode);
    void SetEmpty() { m_rects.clear(); }
    void UnionRect(const Rect& r);
    void SubtractRect(const Rect& r);
    void IntersectRect(const Rect& r);
    // Coordinates stop at the ends of the 32-bit range; what is pushed beyond is lost.
    void Offset(int dx, int dy);

    bool IsEmpty() const { return m_rects.empty(); }
    bool Contains(int x, int y) const;
    Rect Bounds() const;
    const std::vector<Rect>& Rects() const { return m_rects; }

  private:
    std::vector<Rect> m_rects;
};

class CDC {
  public:
    // A memory context compatible with the screen; it draws nothing until a bitmap is selected.
    CDC() = default;
    // A context over a bitmap that stays selected, such as a window's back buffer.
    explicit CDC(CBitmap* target) : m_bitmap(target) {}
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    // Returns the bitmap selected before (null if none).
    CBitmap* SelectObject(CBitmap* bitmap);
    CBitmap* GetCurrentBitmap() const { return m_bitmap; }

    ColorRef SetBkColor(ColorRef c);
    ColorRef GetBkColor() const { return m_bkColor; }
    ColorRef SetTextColor(ColorRef c);
    ColorRef GetTextColor() const { return m_textColor; }
    int SetStretchBltMode(int mode);
    int GetStretchBltMode() const { return m_stretchMode; }
    Point SetViewportOrg(int x, int y);
    Point GetViewportOrg() const { return m_viewportOrg; }

    // CLR_INVALID outside the bitmap (or with none selected); one-bit pixels read as black or
    // white.
    ColorRef GetPixel(int x, int y) const;
    void FillSolidRect(const Rect& r, ColorRef c);

    bool BitBlt(int x, int y, int width, int height, const CDC* src, int srcX, int srcY,
                uint32_t rop);
    // Stretches the source rectangle onto the destination rectangle; HALFTONE averages.
    bool StretchBlt(int x, int y, int width, int height, const CDC* src, int srcX, int srcY,
                    int srcWidth, int srcHeight, uint32_t rop);
    // Draws a 32-bit DIB (pixels stored blue, green, red, 0; bottom-up when the header's height is
    // positive) stretched into the destination rectangle, honouring the stretch mode.
    // Returns the number of source lines drawn, 0 on failure (only 32-bit BI_RGB is supported).
    // For a bottom-up DIB, srcY counts from its bottom line.
    int StretchDIBits(int x, int y, int width, int height, int srcX, int srcY, int srcWidth,
                      int srcHeight, const void* bits, const BITMAPINFOHEADER& info, uint32_t usage,
                      uint32_t rop);

    // Clipping, in logical coordinates at the time of the call. Without a clip region the whole
    // bitmap is drawable. SelectClipRgn(nullptr) removes the clip region.
    int SelectClipRgn(const CRgn* rgn);
    int ExcludeClipRect(int left, int top, int right, int bottom);  // RGN_DIFF with the clip
    int IntersectClipRect(int left, int top, int right, int bottom);
    int GetClipBox(Rect& out) const;  // logical coordinates

  private:
    CBitmap* m_bitmap = nullptr;
    ColorRef m_bkColor = RGB(255, 255, 255);
    ColorRef m_textColor = RGB(0, 0, 0);
    int m_stretchMode = BLACKONWHITE;
    Point m_viewportOrg{};
    bool m_hasClip = false;
    CRgn m_clip;  // device coordinates
};
