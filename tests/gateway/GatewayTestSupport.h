#pragma once
// Helpers of the gateway's tests: the frames a FrameWriter produced, and a handset display that
// takes DisplayLines the way the handset does, so tests see what the user would see.

#include <array>
#include <cstdint>
#include <vector>

#include "link/WireFormat.h"
#include "tools/gateway/Canvas.h"

namespace gatewaytest {

struct SentFrame {
    uint8_t kind = 0;
    uint8_t subKind = 0;
    uint16_t value = 0;
    std::vector<uint8_t> message;  // without the length word

    bool IsDisplay() const {
        return kind == wire::kKindDisplay && subKind == wire::kSubDisplayLines;
    }
    bool IsAudio(uint8_t sub) const { return kind == wire::kKindAudio && subKind == sub; }
    std::vector<uint8_t> Payload(std::size_t offset) const {
        return {message.begin() + static_cast<std::ptrdiff_t>(offset), message.end()};
    }
};

// Splits a stream of whole frames; a malformed stream ends the list early (and fails the test
// that looks at it).
inline std::vector<SentFrame> SplitFrames(const std::vector<uint8_t>& bytes) {
    std::vector<SentFrame> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= 2) {
        const uint16_t length = wire::GetU16(&bytes[at]);
        if (length < 12 || bytes.size() - at < length) {
            break;
        }
        SentFrame frame;
        frame.message.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        frame.kind = frame.message[wire::kKindOffset];
        frame.subKind = frame.message[wire::kSubKindOffset];
        frame.value = wire::GetU16(&frame.message[wire::kValueOffset]);
        frames.push_back(std::move(frame));
        at += length;
    }
    return frames;
}

// The handset's framebuffer in wire pixels: lines 16 to 127 take full-width writes, lines 1 to
// 13 band writes into columns 30 to 97, every other line nothing.
class HandsetDisplay {
  public:
    HandsetDisplay() { m_pixels.fill(kUntouched); }

    static constexpr uint16_t kUntouched = 0x1234;

    void Take(const SentFrame& frame) {
        if (!frame.IsDisplay()) {
            return;
        }
        const int line = frame.message[wire::kValueOffset];
        const std::size_t count = (frame.message.size() - wire::kDisplayPixelsOffset) / 2;
        const bool full = line >= 16 && line <= 127;
        const bool band = line >= 1 && line <= 13;
        if (!full && !band) {
            return;
        }
        const int width = full ? 128 : 68;
        const int left = full ? 0 : 30;
        for (std::size_t i = 0; i < count; ++i) {
            const int y = line + static_cast<int>(i) / width;
            const int x = left + static_cast<int>(i) % width;
            const uint8_t* p = &frame.message[wire::kDisplayPixelsOffset + 2 * i];
            if (y < 128) {
                m_pixels[static_cast<std::size_t>(y * 128 + x)] =
                    static_cast<uint16_t>(p[0] << 8 | p[1]);
            }
        }
    }

    uint16_t At(int x, int y) const { return m_pixels[static_cast<std::size_t>(y * 128 + x)]; }

    // Whether every pixel the handset lets the gateway write equals the picture's.
    bool ShowsWritable(const gateway::Canvas& picture) const {
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                const bool writable = y >= 16 || (y >= 1 && y <= 13 && x >= 30 && x < 98);
                if (writable && At(x, y) != picture.At(x, y)) {
                    return false;
                }
            }
        }
        return true;
    }

  private:
    std::array<uint16_t, 128 * 128> m_pixels{};
};

}  // namespace gatewaytest
