#include "skin/SkinPainter.h"

#include <algorithm>

namespace {

constexpr uint32_t kColourBits = 0x00FFFFFF;

// Stretches source over the whole of a new width x height picture in mode.
void Scale(const CBitmap& source, CBitmap& out, int width, int height, int mode) {
    out.CreateCompatibleBitmap(width, height);
    CDC sourceDc(const_cast<CBitmap*>(&source));
    CDC outDc(&out);
    outDc.SetStretchBltMode(mode);
    outDc.StretchBlt(0, 0, width, height, &sourceDc, 0, 0, source.Width(), source.Height(),
                     SRCCOPY);
}

}  // namespace

void SkinPainter::Prepare(int width, int height) {
    if (width == m_width && height == m_height) {
        return;
    }
    m_width = width;
    m_height = height;
    ++m_preparations;
    m_keyBounds.fill(Rect{});
    m_keys.assign(static_cast<std::size_t>(width) * height, kBackgroundKeyIndex);
    if (m_skin.IsNull() || width <= 0 || height <= 0) {
        m_skinScaled.DeleteObject();
        m_litScaled.DeleteObject();
        return;
    }
    Scale(m_skin, m_skinScaled, width, height, HALFTONE);
    // A lit skin that failed to load leaves its picture black, as a stretch of it would.
    if (m_skinLit.IsNull()) {
        m_litScaled.CreateCompatibleBitmap(width, height);
    } else {
        Scale(m_skinLit, m_litScaled, width, height, HALFTONE);
    }
    if (m_hitMap.IsNull()) {
        return;
    }
    // The mask of a key is the hit map sampled (never averaged) onto the window, compared with
    // the key's legend colour, the pixel (key, 0) of the hit map.
    CBitmap hitScaled;
    Scale(m_hitMap, hitScaled, width, height, COLORONCOLOR);
    std::array<uint32_t, kKeyIndexCount> legend{};
    const int legendCount = std::min(kKeyIndexCount, m_hitMap.Width());
    for (int key = 0; key < legendCount; ++key) {
        legend[static_cast<std::size_t>(key)] = m_hitMap.Pixel(key, 0) & kColourBits;
    }
    std::array<int, kKeyIndexCount> left, top, right, bottom;
    left.fill(width);
    top.fill(height);
    right.fill(0);
    bottom.fill(0);
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = hitScaled.Bits() + static_cast<std::size_t>(y) * width;
        uint8_t* keys = m_keys.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const uint32_t sample = row[x] & kColourBits;
            // The first key of that colour; the background (0) is never lit.
            for (int key = 1; key < legendCount; ++key) {
                if (legend[static_cast<std::size_t>(key)] == sample) {
                    keys[x] = static_cast<uint8_t>(key);
                    const auto k = static_cast<std::size_t>(key);
                    left[k] = std::min(left[k], x);
                    top[k] = std::min(top[k], y);
                    right[k] = std::max(right[k], x + 1);
                    bottom[k] = std::max(bottom[k], y + 1);
                    break;
                }
            }
        }
    }
    for (std::size_t k = 1; k < m_keyBounds.size(); ++k) {
        if (left[k] < right[k]) {
            m_keyBounds[k] = Rect{left[k], top[k], right[k], bottom[k]};
        }
    }
}

void SkinPainter::Paint(CDC& dc, int width, int height, int litKey) {
    Prepare(width, height);
    if (m_skinScaled.IsNull()) {
        return;
    }
    Rect area;
    dc.GetClipBox(area);
    area = area.Intersect(Rect{0, 0, width, height});
    if (area.IsEmpty()) {
        return;
    }
    CDC skinDc(&m_skinScaled);
    dc.BitBlt(area.left, area.top, area.Width(), area.Height(), &skinDc, area.left, area.top,
              SRCCOPY);
    if (litKey <= kBackgroundKeyIndex || litKey >= kKeyIndexCount) {
        return;
    }
    const Rect box = m_keyBounds[static_cast<std::size_t>(litKey)].Intersect(area);
    if (box.IsEmpty()) {
        return;
    }
    // Only the key's own box is composed: the lit skin where the mask has the key.
    CBitmap composed;
    composed.CreateCompatibleBitmap(box.Width(), box.Height());
    const auto key = static_cast<uint8_t>(litKey);
    for (int y = box.top; y < box.bottom; ++y) {
        const std::size_t at = static_cast<std::size_t>(y) * width;
        const uint32_t* skin = m_skinScaled.Bits() + at;
        const uint32_t* lit = m_litScaled.Bits() + at;
        const uint8_t* keys = m_keys.data() + at;
        uint32_t* out = composed.Bits() + static_cast<std::size_t>(y - box.top) * box.Width();
        // A select without a branch, which the compiler vectorises: the mask's edges would
        // mislead a branch at every step.
        for (int x = box.left; x < box.right; ++x) {
            const uint32_t take = 0u - static_cast<uint32_t>(keys[x] == key);
            out[x - box.left] = (lit[x] & take) | (skin[x] & ~take);
        }
    }
    CDC composedDc(&composed);
    dc.BitBlt(box.left, box.top, box.Width(), box.Height(), &composedDc, 0, 0, SRCCOPY);
}
