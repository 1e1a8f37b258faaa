#pragma once
// Keeps the handset's display in step with the gateway's picture in as few DisplayLines frames
// as the handset's two writers allow.
//
// The main area (lines 16 to 127) takes full-width writes: one frame carries at most 274 pixels,
// so two whole lines. The status bar takes band writes only: columns 30 to 97 of lines 1 to 13,
// up to four 68-pixel rows a frame. Frames go only where lines changed, as few as cover them; an
// unchanged line travels only between two changed ones of the same frame. A whole picture
// costs 4 band frames and 56 line frames.

#include <array>

#include "tools/gateway/Canvas.h"
#include "tools/gateway/Frames.h"

namespace gateway {

inline constexpr int kMainFirstLine = 16;
inline constexpr int kLinesPerFrame = 2;
inline constexpr int kBandRowsPerFrame = 4;

class DisplaySync {
  public:
    // The handset's display is unknown (a new connection): the next Update sends everything.
    void Forget() { m_known = false; }
    // Writes the frames that turn what the handset shows into picture; returns their number.
    int Update(const Canvas& picture, FrameWriter& out);

  private:
    bool m_known = false;
    Canvas m_shown;
};

}  // namespace gateway
