#pragma once
// Paints the handset's skin with one key lit, from pictures scaled once per window size.
//
// A paint is the skin stretched to the window (halftone), and inside the lit key's region of
// the hit map the lit skin stretched the same way: exactly what stretching the three pictures
// anew for every paint gives, at a copy's cost. The scaled pictures are made on the first paint
// at a size and again only when the size changes or the pictures were reloaded.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/framework/Gdi.h"
#include "skin/KeyCodes.h"

class SkinPainter {
  public:
    // The pictures at their own size, owned by the caller and alive as long as the painter.
    SkinPainter(const CBitmap& skin, const CBitmap& skinLit, const CBitmap& hitMap)
        : m_skin(skin), m_skinLit(skinLit), m_hitMap(hitMap) {}

    // Draws into dc, within its clip, the window of width x height with litKey lit
    // (kBackgroundKeyIndex for none).
    void Paint(CDC& dc, int width, int height, int litKey);
    // The pictures were loaded again: the next paint scales them anew.
    void Forget() { m_width = -1; }
    // How often the scaled pictures were made, for tests.
    int Preparations() const { return m_preparations; }

  private:
    void Prepare(int width, int height);

    const CBitmap& m_skin;
    const CBitmap& m_skinLit;
    const CBitmap& m_hitMap;

    int m_width = -1;
    int m_height = -1;
    int m_preparations = 0;
    CBitmap m_skinScaled;
    CBitmap m_litScaled;
    // The hit map's key index under each pixel of the window, as the scaled mask would give it.
    std::vector<uint8_t> m_keys;
    // Each key's bounds in the window; empty for a key that does not appear.
    std::array<Rect, kKeyIndexCount> m_keyBounds{};
};
