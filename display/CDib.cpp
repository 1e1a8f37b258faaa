/*
 * Holds one bitmap as a header block with its colour table, a pointer to the pixel bits and a
 * palette, and stretches it onto a device context. The picture starts as a blank grey-scale
 * surface and can be replaced from a file, a stream, a resource or a caller's own memory; each
 * successful replacement ends by rebuilding the palette from the new colour table. An ownership
 * flag tells whether the bits are freed with the surface or only borrowed, so header, bits and
 * flag have to change together.
 */
#include "display/CDib.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "display/CDibPal.h"
#include "platform/BmpHeader.h"
#include "platform/ByteOrder.h"
#include "res/Resources.h"

// The resource loader hands its header to AttachBitmap as the packed struct, in place.
static_assert(std::endian::native == std::endian::little);

namespace {

using platform::BmpColourRule;

constexpr uint32_t kInfoHeaderSize = sizeof(BITMAPINFOHEADER);
// CountColours tells the two header kinds apart by this size, 12 bytes against 40 for the info
// header.
constexpr uint32_t kCoreHeaderSize = sizeof(BITMAPCOREHEADER);
constexpr std::size_t kFileHeaderSize = sizeof(BITMAPFILEHEADER);

// A file's bits are copied into a block of their own: as many as the size field claims, within
// the file and within what a surface takes. Drawing reads every row the header describes, so
// uncompressed bits must hold them all; compressed bitmaps are never drawn by this platform's
// services.
constexpr platform::BmpRules kFileRules{
    .acceptCoreHeader = true,
    .colours = BmpColourRule::kUsedField,
    .bitsEnd = platform::BmpBitsEnd::kSizeField,
    .bitsAfterTable = false,
    .maxBitsBytes = CDib::kDibMaxBitsBytes,
};
// A resource's bits are borrowed in place and may run to its end.
constexpr platform::BmpRules kResourceRules{
    .acceptCoreHeader = false,
    .colours = BmpColourRule::kUsedField,
    .bitsEnd = platform::BmpBitsEnd::kFileEnd,
    .bitsAfterTable = false,
};
// A table the parser accepts has to fit both the header block's colour array and the triples in
// LoadFromStream, so the two limits must stay equal.
static_assert(kDibMaxColours == platform::kBmpMaxColours);

// Subtracting in unsigned 64 bits also covers INT32_MIN, whose magnitude 2147483648 does not fit
// in an int32_t.
uint64_t Magnitude(int32_t v) {
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

bool SeekTo(CFile& file, uint64_t position) {
    return file.Seek(static_cast<int64_t>(position), CFile::begin) ==
           static_cast<int64_t>(position);
}

}  // namespace

const CRuntimeClass CDib::kRuntimeClass{"CDib", &CObject::kRuntimeClass};

// A new surface has 16 rows of 16 zero bytes, so it can be drawn before anything is loaded.
CDib::CDib() {
    CreateBlank(16, 16);
}

const CRuntimeClass* CDib::GetRuntimeClass() const {
    return &kRuntimeClass;
}

// The drawing handle outlives changes of picture, so it is closed here and not in FreeAll.
CDib::~CDib() {
    if (m_drawDib != nullptr) {
        DrawDibClose(m_drawDib);
        m_drawDib = nullptr;
    }
    FreeAll();
}

int32_t CDib::PixelWidth() const {
    return m_header ? m_header->header.biWidth : 0;
}

// The header's value unchanged: a height given as negative is returned as negative.
int32_t CDib::PixelHeight() const {
    return m_header ? m_header->header.biHeight : 0;
}

void CDib::FreeAll() {
    delete m_palette;
    delete m_header;
    // Only bits from AllocateBits may go to ReleaseBits; borrowed ones belong to the caller or to
    // a resource.
    if (m_ownsBits == 1 && m_bits != nullptr) {
        ReleaseBits(m_bits);
    }
    m_header = nullptr;
    m_bits = nullptr;
    m_palette = nullptr;
    m_ownsBits = 1;
}

// Copies the header and the colour table that must directly follow it in memory, but borrows the
// bits. The caller keeps the bits alive for as long as the surface may draw them.
bool CDib::AttachBitmap(const BITMAPINFOHEADER* info, void* bits) {
    assert(info != nullptr);
    const uint32_t n = CountColours(info);
    // Refused before anything changes, because the copy below would run past the block's colour
    // array.
    if (n > kDibMaxColours) {
        return false;
    }
    // The new block is filled before the old one goes, so info may point into the old one.
    auto* block = new (std::nothrow) DibHeaderBlock{};
    if (block != nullptr) {
        // With 256 colours this copies 40 + 4 * 256 = 1064 bytes; with none, just the 40 of the
        // header.
        std::memcpy(block, info, kInfoHeaderSize + sizeof(RGBQUAD) * n);
    }
    delete m_header;
    m_header = block;
    if (block == nullptr) {
        return false;
    }
    if (m_ownsBits == 1 && m_bits != nullptr) {
        ReleaseBits(m_bits);
    }
    m_bits = bits;
    m_ownsBits = 0;
    RebuildPalette();
    return true;
}

bool CDib::CreateBlank(int32_t width, int32_t height) {
    if (width < 0) {
        return false;
    }
    // One byte a pixel, with rows padded to a multiple of four: width 5 gives (5 + 3) & ~3 = 8
    // bytes.
    const uint64_t rowBytes = (static_cast<uint64_t>(width) + 3) & ~uint64_t{3};
    const uint64_t rows = Magnitude(height);
    // Dividing the limit avoids a product that could overflow, and the test for 0 keeps a zero
    // width from dividing by zero.
    if (rowBytes != 0 && rows > kDibMaxBitsBytes / rowBytes) {
        return false;
    }
    const std::size_t bitsSize = static_cast<std::size_t>(rowBytes * rows);

    // The size checks come first because the old picture goes here. If an allocation below fails,
    // the surface is left with no header or bits, and PixelWidth and PixelHeight return 0.
    FreeAll();
    auto* block = new (std::nothrow) DibHeaderBlock{};
    if (block == nullptr) {
        return false;
    }
    void* bits = AllocateBits(bitsSize);
    if (bits == nullptr) {
        delete block;
        return false;
    }
    m_header = block;
    m_bits = bits;
    m_ownsBits = 1;
    BITMAPINFOHEADER& h = block->header;
    h.biSize = kInfoHeaderSize;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 8;
    // A grey ramp: index i shows as grey level i, so the zeroed bits below are black.
    for (uint32_t i = 0; i < kDibMaxColours; ++i) {
        const auto v = static_cast<uint8_t>(i);
        block->colours[i] = {v, v, v, 0};
    }
    std::memset(bits, 0, bitsSize);
    RebuildPalette();
    return true;
}

// The palette is derived from the header's colour table, so this must run after each change to
// that table, with the new header already in place.
void CDib::RebuildPalette() {
    if (m_header == nullptr) {
        return;
    }
    delete m_palette;
    m_palette = new CDibPal;
    m_palette->BuildFromDib(*this);
}

// Replaces four exact colours, black, white and the greys 0x80 and 0xC0, with the system's button
// colours. A near match such as grey 0x81 stays as it is. The original colours are overwritten, so
// a second call looks at the replaced values.
void CDib::UseSystemColours() {
    if (m_header == nullptr) {
        return;
    }
    const uint32_t n = CountColours(&m_header->header);
    assert(n <= kDibMaxColours);
    for (uint32_t i = 0; i < n; ++i) {
        RGBQUAD& e = m_header->colours[i];
        int index = -1;
        if (e.rgbRed == 0x00 && e.rgbGreen == 0x00 && e.rgbBlue == 0x00) {
            index = COLOR_BTNTEXT;
        } else if (e.rgbRed == 0xFF && e.rgbGreen == 0xFF && e.rgbBlue == 0xFF) {
            index = COLOR_BTNHIGHLIGHT;
        } else if (e.rgbRed == 0x80 && e.rgbGreen == 0x80 && e.rgbBlue == 0x80) {
            index = COLOR_BTNSHADOW;
        } else if (e.rgbRed == 0xC0 && e.rgbGreen == 0xC0 && e.rgbBlue == 0xC0) {
            index = COLOR_BTNFACE;
        }
        if (index >= 0) {
            const ColorRef c = GetSysColor(index);
            e.rgbRed = GetRValue(c);
            e.rgbGreen = GetGValue(c);
            e.rgbBlue = GetBValue(c);
        }
    }
    RebuildPalette();
}

bool CDib::LoadFromResourceId(uint16_t id) {
    // The longest name, "#65535", takes seven bytes with its terminator.
    char name[8];
    std::snprintf(name, sizeof name, "#%u", static_cast<unsigned>(id));
    return LoadFromResourceName(name);
}

bool CDib::LoadFromFileName(const char* path) {
    CFile file;
    if (!file.Open(path, CFile::modeRead | CFile::shareDenyWrite)) {
        return false;
    }
    const bool loaded = LoadFromStream(file);
    file.Close();
    return loaded;
}

// Reads a bitmap that starts at the stream's current position, which need not be 0. Everything
// goes into new blocks first and replaces the old picture only at the end, so a failed load leaves
// the surface as it was, though the stream's position may have moved.
bool CDib::LoadFromStream(CFile& file) {
    const uint64_t start = file.GetPosition();
    uint8_t head[platform::kBmpHeadBytes];
    if (file.Read(head, sizeof head) != sizeof head) {
        return false;
    }
    // Checked before allocating, so a lying size field cannot make us reserve memory that the
    // stream could never fill.
    const uint64_t length = file.GetLength();
    platform::BmpHeader parsed;
    // The first test keeps length - start from wrapping round to a huge unsigned size.
    if (length < start ||
        !platform::ParseBmpHeader(head, sizeof head, length - start, kFileRules, parsed)) {
        return false;
    }

    std::unique_ptr<DibHeaderBlock> block(new (std::nothrow) DibHeaderBlock{});
    if (block == nullptr) {
        return false;
    }
    block->header = parsed.info;
    if (!SeekTo(file, start + parsed.tableOffset)) {
        return false;
    }
    const uint32_t n = parsed.colours;
    const auto tableBytes = static_cast<UINT>(parsed.tableBytes);
    // A core header's table has three-byte entries, so they are read apart and widened to the
    // four-byte entries the block holds.
    if (parsed.core) {
        RGBTRIPLE triples[kDibMaxColours];
        if (file.Read(triples, tableBytes) != tableBytes) {
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            block->colours[i] = {triples[i].rgbtBlue, triples[i].rgbtGreen, triples[i].rgbtRed, 0};
        }
    } else if (file.Read(block->colours, tableBytes) != tableBytes) {
        return false;
    }

    void* bits = AllocateBits(static_cast<std::size_t>(parsed.bitsBytes));
    if (bits == nullptr) {
        return false;
    }
    const auto bitsBytes = static_cast<UINT>(parsed.bitsBytes);
    if (!SeekTo(file, start + parsed.bitsOffset) || file.Read(bits, bitsBytes) != bitsBytes) {
        // The block frees itself on an early return, but the bits are a plain pointer and need
        // releasing by hand.
        ReleaseBits(bits);
        return false;
    }

    delete m_header;
    m_header = block.release();
    if (m_ownsBits == 1 && m_bits != nullptr) {
        ReleaseBits(m_bits);
    }
    m_bits = bits;
    m_ownsBits = 1;
    RebuildPalette();
    return true;
}

bool CDib::LoadFromResourceName(const char* name) {
    if (name == nullptr || name[0] != '#' || name[1] == '\0') {
        return false;
    }
    char* end = nullptr;
    const unsigned long id = std::strtoul(name + 1, &end, 10);
    // The first character must be a digit because strtoul would also take a space or a sign. "#12"
    // gives 12, while "#-1", "# 1", "#12x" and "#65536" are refused.
    if (*end != '\0' || name[1] < '0' || name[1] > '9' || id > 0xFFFF) {
        return false;
    }
    const ResourceData res = FindResourceData(ResourceKind::BITMAP, static_cast<int>(id));
    // The resource is read-only memory and its bits are borrowed in place, which is sound only
    // because a surface never writes borrowed bits. Anything the header claims beyond the
    // resource's end is refused.
    platform::BmpHeader parsed;
    if (res.data == nullptr ||
        !platform::ParseBmpHeader(res.data, res.size, res.size, kResourceRules, parsed)) {
        return false;
    }
    auto* bits = const_cast<unsigned char*>(res.data + parsed.bitsOffset);
    // The info header follows the 14-byte file header. AttachBitmap copies it with its colours and
    // marks the bits as borrowed, so the resource is not freed with the surface.
    return AttachBitmap(reinterpret_cast<const BITMAPINFOHEADER*>(res.data + kFileHeaderSize),
                        bits);
}

void CDib::DrawStretched(CDC* dc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    if (m_header == nullptr || dc == nullptr) {
        return;
    }
    // No drawing service takes a destination extent beyond 32 bits.
    const int64_t width64 = int64_t{right} - left;
    const int64_t height64 = int64_t{bottom} - top;
    // The differences are taken in 64 bits because they can leave the 32-bit range: left -1 and
    // right 2147483647 give 2147483648, and nothing is drawn.
    if (width64 < INT32_MIN || width64 > INT32_MAX || height64 < INT32_MIN ||
        height64 > INT32_MAX) {
        return;
    }
    const auto width = static_cast<int32_t>(width64);
    const auto height = static_cast<int32_t>(height64);
    HPALETTE replaced = nullptr;
    if (m_palette != nullptr) {
        replaced = SelectPalette(dc, m_palette->GetSafeHandle(), true);
        RealizePalette(dc);
    }
    // Opened at the first drawing and kept for later ones; if opening fails, the next drawing
    // tries again.
    if (m_drawDib == nullptr) {
        m_drawDib = DrawDibOpen();
    }
    const BITMAPINFOHEADER& h = m_header->header;
    const bool drawn =
        m_drawDib != nullptr && DrawDibDraw(m_drawDib, dc, left, top, width, height, &h, m_bits, 0,
                                            0, h.biWidth, h.biHeight, 0);
    // The fallback when the drawing handle is missing or its draw fails; it takes the same source
    // and destination rectangles.
    if (!drawn) {
        dc->StretchDIBits(left, top, width, height, 0, 0, h.biWidth, h.biHeight, m_bits, h,
                          DIB_RGB_COLORS, SRCCOPY);
    }
    // The device context is the caller's, so its earlier palette goes back in.
    if (replaced != nullptr) {
        SelectPalette(dc, replaced, true);
    }
}

// Draws at the picture's own size. The header is tested here because its extents are read before
// DrawStretched makes its own test; a null dc is left to that call.
void CDib::DrawAtPoint(CDC* dc, int32_t x, int32_t y) {
    if (m_header == nullptr) {
        return;
    }
    // Adds in 64 bits and stops at the 32-bit limits, so an origin of 2147483640 with size 16
    // gives 2147483647 and does not wrap to a negative edge.
    const auto farEdge = [](int32_t origin, int32_t size) {
        return static_cast<int32_t>(
            std::clamp<int64_t>(int64_t{origin} + size, INT32_MIN, INT32_MAX));
    };
    DrawStretched(dc, x, y, farEdge(x, m_header->header.biWidth),
                  farEdge(y, m_header->header.biHeight));
}

void* CDib::AllocateBits(std::size_t size) {
    // malloc(0) may return null, which callers would take for a failure, so an empty picture still
    // gets one byte.
    return std::malloc(size == 0 ? 1 : size);
}

void CDib::ReleaseBits(void* bits) {
    std::free(bits);
}

// Takes either header kind and reads the fields by byte offset: the bit count is at 10 in a core
// header and at 14 in an info header, whose colours-used field is at 32.
uint32_t CDib::CountColours(const void* header) {
    assert(header != nullptr);
    const auto* p = static_cast<const uint8_t*>(header);
    // A core header has no colours-used field and ends after its bit count.
    if (platform::GetU32(p) == kCoreHeaderSize) {
        return platform::BmpColourEntries(platform::GetU16(p + 10), 0, BmpColourRule::kUsedField);
    }
    return platform::BmpColourEntries(platform::GetU16(p + 14), platform::GetU32(p + 32),
                                      BmpColourRule::kUsedField);
}
