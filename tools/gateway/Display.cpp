#include "tools/gateway/Display.h"

#include <algorithm>

#include "tools/gateway/Screens.h"

namespace gateway {

namespace {

bool SameRow(const Canvas& a, const Canvas& b, int y, int x0, int x1) {
    for (int x = x0; x < x1; ++x) {
        if (a.At(x, y) != b.At(x, y)) {
            return false;
        }
    }
    return true;
}

// Covers the changed rows of [first, last] with as few frames of up to perFrame rows as there
// can be: each frame starts at the first changed row not yet sent and ends at the last changed
// row it can reach, so unchanged rows travel only between changed ones of the same frame.
template <typename Changed, typename Send>
int SendRuns(int first, int last, int perFrame, Changed changed, Send send) {
    int frames = 0;
    for (int y = first; y <= last; ++y) {
        if (!changed(y)) {
            continue;
        }
        int end = std::min(y + perFrame - 1, last);
        while (!changed(end)) {
            --end;
        }
        send(y, end - y + 1);
        ++frames;
        y = end;
    }
    return frames;
}

}  // namespace

int DisplaySync::Update(const Canvas& picture, FrameWriter& out) {
    const bool known = m_known;
    std::array<uint8_t, kBandRowsPerFrame * kBandWidth * 2> pixels{};
    static_assert(kBandRowsPerFrame * kBandWidth >= kLinesPerFrame * kScreenSide);

    const int bandRight = kBandLeft + kBandWidth;
    auto bandChanged = [&](int y) {
        return !known || !SameRow(picture, m_shown, y, kBandLeft, bandRight);
    };
    int frames = SendRuns(
        kBandFirstLine, kBandLastLine, kBandRowsPerFrame, bandChanged, [&](int y, int rows) {
            for (int i = 0; i < rows; ++i) {
                picture.WirePixels(y + i, kBandLeft, bandRight, pixels.data() + i * kBandWidth * 2);
            }
            out.DisplayLines(static_cast<uint8_t>(y), pixels.data(),
                             static_cast<std::size_t>(rows) * kBandWidth * 2);
        });

    auto lineChanged = [&](int y) {
        return !known || !SameRow(picture, m_shown, y, 0, kScreenSide);
    };
    frames += SendRuns(
        kMainFirstLine, kScreenSide - 1, kLinesPerFrame, lineChanged, [&](int y, int rows) {
            for (int i = 0; i < rows; ++i) {
                picture.WirePixels(y + i, 0, kScreenSide, pixels.data() + i * kScreenSide * 2);
            }
            out.DisplayLines(static_cast<uint8_t>(y), pixels.data(),
                             static_cast<std::size_t>(rows) * kScreenSide * 2);
        });
    m_shown = picture;
    m_known = true;
    return frames;
}

}  // namespace gateway
