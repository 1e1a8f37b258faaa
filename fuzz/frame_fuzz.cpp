// Feeds arbitrary bytes through the frame reader and the link's dispatch, cut into reads of
// varying size. The sink checks that every count is sane and touches every byte it is given,
// so that the sanitizers see any read past a message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/CVelkDlgBase.h"
#include "link/CVelkSocketKeyDisp.h"
#include "link/FrameReader.h"
#include "link/WireFormat.h"

namespace {

class CheckingSink : public CVelkDlgBase {
  public:
    void OnLinkClosed() override {}
    void OnAudioMode(uint16_t) override {}
    void OnAudioData(const uint8_t* pcm, int32_t count) override { Touch(pcm, count); }
    void OnVolume(uint16_t) override {}
    void OnDisplayData(uint8_t, const uint8_t* pixels, int32_t count) override {
        Touch(pixels, count);
    }

    uint32_t sum = 0;

  private:
    void Touch(const uint8_t* bytes, int32_t count) {
        if (count < 0 || count > static_cast<int32_t>(wire::kMaxMessageSize)) {
            std::abort();
        }
        for (int32_t i = 0; i < count; ++i) {
            sum += bytes[i];
        }
    }
};

// The input's first byte sets the largest read; the rest is the stream.
class InputSource : public wire::IByteSource {
  public:
    InputSource(const uint8_t* data, std::size_t size, std::size_t maxRead)
        : m_data(data), m_size(size), m_maxRead(maxRead) {}
    int32_t Read(uint8_t* buffer, int32_t count) override {
        if (m_at == m_size) {
            return 0;
        }
        std::size_t n = std::min({m_size - m_at, static_cast<std::size_t>(count), m_maxRead});
        // Vary the cut from read to read.
        n = 1 + (m_at * 7919 + n) % n;
        std::memcpy(buffer, m_data + m_at, n);
        m_at += n;
        return static_cast<int32_t>(n);
    }

  private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_maxRead;
    std::size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    CheckingSink sink;
    CVelkSocketKeyDisp link(&sink);
    InputSource source(data + 1, size - 1, 1 + data[0] * 4u);
    wire::FrameReader reader(wire::kMaxFrameSize);
    const uint8_t* message = nullptr;
    uint16_t messageSize = 0;
    while (reader.Next(source, message, messageSize) == wire::FrameReader::Result::Frame) {
        // Exactly the message's bytes, so that a read past its end is caught.
        std::vector<uint8_t> exact(message, message + messageSize);
        link.DispatchFrame(exact.data(), messageSize);
    }
    return 0;
}
