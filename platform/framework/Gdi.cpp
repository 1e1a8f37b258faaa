#include "platform/framework/Gdi.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/BmpHeader.h"
#include "platform/ByteOrder.h"
#include "platform/Raster.h"

namespace {

// Large enough for any window or picture here, small enough that every product of two
// coordinates fits 64 bits with room to spare.
constexpr int32_t kMaxDimension = 1 << 15;
constexpr int64_t kMaxPixels = int64_t{1} << 26;
// Stands for "no clip region": far beyond any bitmap, yet offsets by any clamped origin fit.
constexpr int32_t kUnbounded = 1 << 29;
constexpr int64_t kCoordinateLimit = int64_t{1} << 30;

bool ValidSize(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension &&
           width * height <= kMaxPixels;
}

int32_t ClampCoordinate(int64_t v) {
    return static_cast<int32_t>(std::clamp(v, -kCoordinateLimit, kCoordinateLimit));
}

Rect DeviceRect(const Point& origin, int64_t left, int64_t top, int64_t right, int64_t bottom) {
    return Rect{ClampCoordinate(left + origin.x), ClampCoordinate(top + origin.y),
                ClampCoordinate(right + origin.x), ClampCoordinate(bottom + origin.y)};
}

Rect BitmapRect(const CBitmap* bitmap) {
    if (bitmap == nullptr || bitmap->IsNull()) {
        return Rect{};
    }
    return Rect{0, 0, bitmap->Width(), bitmap->Height()};
}

int RegionType(const CRgn& rgn) {
    if (rgn.IsEmpty()) {
        return NULLREGION;
    }
    return rgn.Rects().size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// The drawable part of the bitmap, in device coordinates.
CRgn EffectiveClip(const CBitmap* bitmap, bool hasClip, const CRgn& clip) {
    CRgn out;
    const Rect bounds = BitmapRect(bitmap);
    if (!hasClip) {
        out.CreateRectRgn(bounds.left, bounds.top, bounds.right, bounds.bottom);
        return out;
    }
    out.CombineRgn(clip, clip, RGN_COPY);
    if (bitmap != nullptr && !bitmap->IsNull()) {
        out.IntersectRect(bounds);
    }
    return out;
}

// The pieces of a device rectangle that drawing may touch; disjoint.
std::vector<Rect> TargetRects(const CBitmap& bitmap, bool hasClip, const CRgn& clip,
                              const Rect& device) {
    std::vector<Rect> out;
    const Rect area = device.Intersect(BitmapRect(&bitmap));
    if (area.IsEmpty()) {
        return out;
    }
    if (!hasClip) {
        out.push_back(area);
        return out;
    }
    for (const Rect& r : clip.Rects()) {
        const Rect piece = r.Intersect(area);
        if (!piece.IsEmpty()) {
            out.push_back(piece);
        }
    }
    return out;
}

using platform::raster::DecodeRop;
using platform::raster::kColourMask;
using platform::raster::Rop;
using platform::raster::Source;
using platform::raster::Stretch;
using platform::raster::Target;

// ---- Bitmap file images ---------------------------------------------------------------------

// The pixels are decoded straight from the file image, so the bits must lie after the colour
// table and run no further than the image. Deeper pictures than 8 bits have no table.
constexpr platform::BmpRules kBmpDataRules{
    .acceptCoreHeader = false,
    .colours = platform::BmpColourRule::kIndexedDepths,
    .bitsEnd = platform::BmpBitsEnd::kFileEnd,
    .bitsAfterTable = true,
};

}  // namespace

// ---- CBitmap --------------------------------------------------------------------------------

bool CBitmap::CreateCompatibleBitmap(int width, int height) {
    if (!ValidSize(width, height)) {
        return false;
    }
    m_pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    m_width = width;
    m_height = height;
    m_bpp = 32;
    return true;
}

bool CBitmap::CreateMonoBitmap(int width, int height) {
    if (!CreateCompatibleBitmap(width, height)) {
        return false;
    }
    m_bpp = 1;
    return true;
}

bool CBitmap::LoadFromBmpData(const uint8_t* data, std::size_t size) {
    platform::BmpHeader header;
    if (!platform::ParseBmpHeader(data, size, size, kBmpDataRules, header)) {
        return false;
    }
    const BITMAPINFOHEADER& info = header.info;
    const int64_t width = info.biWidth;
    const auto height = static_cast<int64_t>(header.rows);
    const bool bottomUp = info.biHeight > 0;
    const uint16_t bpp = info.biBitCount;
    if (info.biPlanes != 1 || info.biCompression != BI_RGB || !ValidSize(width, height)) {
        return false;
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) {
        return false;
    }

    const uint8_t* table = data + header.tableOffset;
    std::vector<uint32_t> palette(header.colours);
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = platform::GetU32(table + 4 * i) & kColourMask;
    }

    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    std::vector<uint32_t> pixels(w * h);
    for (std::size_t row = 0; row < h; ++row) {
        const uint8_t* line = data + header.bitsOffset + header.rowBytes * row;
        uint32_t* out = pixels.data() + (bottomUp ? h - 1 - row : row) * w;
        for (std::size_t x = 0; x < w; ++x) {
            uint32_t index = 0;
            switch (bpp) {
                case 1:
                    index = (line[x / 8] >> (7 - x % 8)) & 1u;
                    break;
                case 4:
                    index = (line[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xFu;
                    break;
                case 8:
                    index = line[x];
                    break;
                case 24: {
                    const uint8_t* p = line + 3 * x;
                    out[x] = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
                    continue;
                }
                default:
                    out[x] = platform::GetU32(line + 4 * x) & kColourMask;
                    continue;
            }
            if (index >= palette.size()) {
                return false;  // an index past the colour table
            }
            out[x] = palette[index];
        }
    }

    m_pixels = std::move(pixels);
    m_width = static_cast<int>(width);
    m_height = static_cast<int>(height);
    m_bpp = 32;
    return true;
}

void CBitmap::DeleteObject() {
    m_pixels.clear();
    m_pixels.shrink_to_fit();
    m_width = 0;
    m_height = 0;
    m_bpp = 0;
}

// ---- CDC ------------------------------------------------------------------------------------

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    CBitmap* previous = m_bitmap;
    m_bitmap = bitmap;
    return previous;
}

ColorRef CDC::SetBkColor(ColorRef c) {
    const ColorRef previous = m_bkColor;
    m_bkColor = c & kColourMask;
    return previous;
}

ColorRef CDC::SetTextColor(ColorRef c) {
    const ColorRef previous = m_textColor;
    m_textColor = c & kColourMask;
    return previous;
}

int CDC::SetStretchBltMode(int mode) {
    if (mode < BLACKONWHITE || mode > HALFTONE) {
        return 0;
    }
    const int previous = m_stretchMode;
    m_stretchMode = mode;
    return previous;
}

Point CDC::SetViewportOrg(int x, int y) {
    const Point previous = m_viewportOrg;
    m_viewportOrg = Point{ClampCoordinate(x), ClampCoordinate(y)};
    return previous;
}

ColorRef CDC::GetPixel(int x, int y) const {
    if (m_bitmap == nullptr || m_bitmap->IsNull()) {
        return CLR_INVALID;
    }
    const int64_t dx = int64_t{x} + m_viewportOrg.x;
    const int64_t dy = int64_t{y} + m_viewportOrg.y;
    if (dx < 0 || dy < 0 || dx >= m_bitmap->Width() || dy >= m_bitmap->Height()) {
        return CLR_INVALID;
    }
    const uint32_t v = m_bitmap->Pixel(static_cast<int>(dx), static_cast<int>(dy));
    if (m_bitmap->BitsPerPixel() == 1) {
        return v != 0 ? RGB(255, 255, 255) : RGB(0, 0, 0);
    }
    return v & kColourMask;
}

void CDC::FillSolidRect(const Rect& r, ColorRef c) {
    if (m_bitmap == nullptr || m_bitmap->IsNull()) {
        return;
    }
    const Rect device = DeviceRect(m_viewportOrg, r.left, r.top, r.right, r.bottom);
    const std::vector<Rect> rects = TargetRects(*m_bitmap, m_hasClip, m_clip, device);
    // A one-bit image takes whichever of black and white is nearer.
    const uint32_t value =
        m_bitmap->BitsPerPixel() == 1
            ? (2u * (uint32_t{GetRValue(c)} + GetGValue(c) + GetBValue(c)) > 3u * 255u ? 1u : 0u)
            : (c & kColourMask);
    uint32_t* const bits = m_bitmap->Bits();
    const std::size_t stride = static_cast<std::size_t>(m_bitmap->Width());
    for (const Rect& piece : rects) {
        for (int32_t y = piece.top; y < piece.bottom; ++y) {
            uint32_t* line = bits + static_cast<std::size_t>(y) * stride;
            std::fill(line + piece.left, line + piece.right, value);
        }
    }
}

bool CDC::BitBlt(int x, int y, int width, int height, const CDC* src, int srcX, int srcY,
                 uint32_t rop) {
    if (width == 0 || height == 0) {
        Rop kind;
        return DecodeRop(rop, kind) && src != nullptr && src->m_bitmap != nullptr &&
               !src->m_bitmap->IsNull() && m_bitmap != nullptr && !m_bitmap->IsNull();
    }
    return StretchBlt(x, y, width, height, src, srcX, srcY, width, height, rop);
}

bool CDC::StretchBlt(int x, int y, int width, int height, const CDC* src, int srcX, int srcY,
                     int srcWidth, int srcHeight, uint32_t rop) {
    if (m_bitmap == nullptr || m_bitmap->IsNull() || src == nullptr || src->m_bitmap == nullptr ||
        src->m_bitmap->IsNull()) {
        return false;
    }
    if (width < 0 || height < 0 || srcWidth <= 0 || srcHeight <= 0) {
        return false;
    }
    if (width == 0 || height == 0) {
        return true;
    }
    const Rect device = DeviceRect(m_viewportOrg, x, y, int64_t{x} + width, int64_t{y} + height);
    const std::vector<Rect> rects = TargetRects(*m_bitmap, m_hasClip, m_clip, device);

    const CBitmap& sb = *src->m_bitmap;
    Source source;
    source.width = sb.Width();
    source.height = sb.Height();
    source.mono = sb.BitsPerPixel() == 1;
    source.bkColor = src->m_bkColor;
    source.rowStride = static_cast<std::ptrdiff_t>(sb.Width()) * 4;
    // Reading and writing the same bitmap: read from a snapshot so that no destination pixel
    // is read back as a source.
    std::vector<uint32_t> snapshot;
    if (&sb == m_bitmap && !rects.empty()) {
        snapshot.assign(sb.Bits(), sb.Bits() + static_cast<std::size_t>(sb.Width()) * sb.Height());
        source.top = reinterpret_cast<const unsigned char*>(snapshot.data());
    } else {
        source.top = reinterpret_cast<const unsigned char*>(sb.Bits());
    }
    const int32_t sx = ClampCoordinate(int64_t{srcX} + src->m_viewportOrg.x);
    const int32_t sy = ClampCoordinate(int64_t{srcY} + src->m_viewportOrg.y);
    const bool halftone = m_stretchMode == HALFTONE && (width != srcWidth || height != srcHeight);
    return Stretch(source, Target{m_bitmap, m_bkColor, m_textColor}, device, sx, sy, srcWidth,
                   srcHeight, rop, halftone, rects);
}

int CDC::StretchDIBits(int x, int y, int width, int height, int srcX, int srcY, int srcWidth,
                       int srcHeight, const void* bits, const BITMAPINFOHEADER& info,
                       uint32_t /*usage*/, uint32_t rop) {
    if (m_bitmap == nullptr || m_bitmap->IsNull() || bits == nullptr) {
        return 0;
    }
    if (info.biSize < platform::kBmpInfoHeaderBytes || info.biBitCount != 32 ||
        info.biCompression != BI_RGB || info.biHeight == std::numeric_limits<int32_t>::min()) {
        return 0;
    }
    const bool bottomUp = info.biHeight > 0;
    const int32_t dibHeight = bottomUp ? info.biHeight : -info.biHeight;
    if (!ValidSize(info.biWidth, dibHeight)) {
        return 0;
    }
    if (width <= 0 || height <= 0 || srcWidth <= 0 || srcHeight <= 0) {
        return 0;
    }
    Rop kind;
    if (!DecodeRop(rop, kind)) {
        return 0;
    }
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(info.biWidth) * 4;
    Source source;
    source.width = info.biWidth;
    source.height = dibHeight;
    const auto* raw = static_cast<const unsigned char*>(bits);
    if (bottomUp) {
        source.top = raw + static_cast<std::ptrdiff_t>(dibHeight - 1) * stride;
        source.rowStride = -stride;
    } else {
        source.top = raw;
        source.rowStride = stride;
    }
    // A bottom-up image counts its source rows from the bottom line.
    const int64_t topRow = bottomUp ? int64_t{dibHeight} - srcY - srcHeight : int64_t{srcY};
    const Rect device = DeviceRect(m_viewportOrg, x, y, int64_t{x} + width, int64_t{y} + height);
    const std::vector<Rect> rects = TargetRects(*m_bitmap, m_hasClip, m_clip, device);
    const bool halftone = m_stretchMode == HALFTONE && (width != srcWidth || height != srcHeight);
    if (!Stretch(source, Target{m_bitmap, m_bkColor, m_textColor}, device, srcX,
                 ClampCoordinate(topRow), srcWidth, srcHeight, rop, halftone, rects)) {
        return 0;
    }
    return srcHeight;
}

int CDC::SelectClipRgn(const CRgn* rgn) {
    if (rgn == nullptr) {
        m_hasClip = false;
        m_clip.SetEmpty();
    } else {
        m_clip.CombineRgn(*rgn, *rgn, RGN_COPY);
        m_clip.Offset(m_viewportOrg.x, m_viewportOrg.y);
        m_hasClip = true;
    }
    return RegionType(EffectiveClip(m_bitmap, m_hasClip, m_clip));
}

int CDC::ExcludeClipRect(int left, int top, int right, int bottom) {
    if (!m_hasClip) {
        m_clip.CreateRectRgn(-kUnbounded, -kUnbounded, kUnbounded, kUnbounded);
        m_hasClip = true;
    }
    const Rect r = DeviceRect(m_viewportOrg, left, top, right, bottom);
    if (!r.IsEmpty()) {
        m_clip.SubtractRect(r);
    }
    return RegionType(EffectiveClip(m_bitmap, m_hasClip, m_clip));
}

int CDC::IntersectClipRect(int left, int top, int right, int bottom) {
    if (!m_hasClip) {
        m_clip.CreateRectRgn(-kUnbounded, -kUnbounded, kUnbounded, kUnbounded);
        m_hasClip = true;
    }
    m_clip.IntersectRect(DeviceRect(m_viewportOrg, left, top, right, bottom));
    return RegionType(EffectiveClip(m_bitmap, m_hasClip, m_clip));
}

int CDC::GetClipBox(Rect& out) const {
    const CRgn effective = EffectiveClip(m_bitmap, m_hasClip, m_clip);
    out = effective.Bounds();
    if (!effective.IsEmpty()) {
        // Without a bitmap the clip is not bounded by one, so the shift may leave 32 bits.
        const auto logical = [](int32_t v, int32_t origin) {
            return static_cast<int32_t>(
                std::clamp<int64_t>(int64_t{v} - origin, INT32_MIN, INT32_MAX));
        };
        out = Rect{logical(out.left, m_viewportOrg.x), logical(out.top, m_viewportOrg.y),
                   logical(out.right, m_viewportOrg.x), logical(out.bottom, m_viewportOrg.y)};
    }
    return RegionType(effective);
}
