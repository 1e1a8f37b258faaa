#pragma once
// The demo gateway's bitmap fonts: glyphs rendered with pango, cut to their ink boxes, coverage
// kept in 16 levels, written out as a C++ header that the gateway compiles in.

#include <string>

namespace assetgen {

// The header's text; the same, byte for byte, on every run with the same fonts installed.
std::string RenderFontHeader();

}  // namespace assetgen
