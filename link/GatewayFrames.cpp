#include "link/GatewayFrames.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace wire {

namespace {

// Where each header field ends: a field is written only when it fits whole.
constexpr std::size_t kFieldEnds[] = {2, 4, 6, 8, 9, 10, 12, kHeaderSize};

void AppendPlain(std::vector<uint8_t>& out, uint8_t kind, uint8_t subKind, uint16_t value,
                 uint16_t sequence) {
    AppendMessage(out, {sequence, 0, kind, subKind, value, 0}, kHeaderSize);
}

}  // namespace

void AppendMessage(std::vector<uint8_t>& out, const Header& header, std::size_t headSize,
                   const uint8_t* payload, std::size_t count) {
    std::array<uint8_t, kHeaderSize> whole{};
    PutHeader(whole.data(), header);
    std::size_t fits = 0;
    for (const std::size_t end : kFieldEnds) {
        if (end <= headSize) {
            fits = end;
        }
    }
    const std::size_t size = headSize + count;
    const std::size_t start = out.size();
    out.resize(start + kLengthWordSize + size, 0);
    uint8_t* frame = out.data() + start;
    PutU16(frame, static_cast<uint16_t>(kLengthWordSize + size));
    std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(fits),
              frame + kLengthWordSize);
    if (count > 0) {
        std::memcpy(frame + kLengthWordSize + headSize, payload, count);
    }
}

void AppendDisplayLines(std::vector<uint8_t>& out, uint8_t line, const uint8_t* pixels,
                        std::size_t count, uint16_t sequence) {
    AppendMessage(out, {sequence, 0, kKindDisplay, kSubDisplayLines, line, 0}, kDisplayPixelsOffset,
                  pixels, count);
}

void AppendAudioDownload(std::vector<uint8_t>& out, const uint8_t* pcm, std::size_t count,
                         uint16_t sequence) {
    AppendMessage(out, {sequence, 0, kKindAudio, kSubAudioData, 0, 0}, kAudioPcmOffset, pcm, count);
}

void AppendAudioMode(std::vector<uint8_t>& out, uint16_t mode, uint16_t sequence) {
    AppendPlain(out, kKindAudio, kSubAudioMode, mode, sequence);
}

void AppendVolume(std::vector<uint8_t>& out, uint16_t word, uint16_t sequence) {
    AppendPlain(out, kKindAudio, kSubVolume, word, sequence);
}

void AppendConnectNotice(std::vector<uint8_t>& out, uint16_t sequence) {
    AppendPlain(out, kKindConnect, 0, 0, sequence);
}

void AppendStatusRequest(std::vector<uint8_t>& out, uint16_t sequence) {
    AppendPlain(out, kKindStatus, 0, 0, sequence);
}

void AppendCloseRequest(std::vector<uint8_t>& out, uint16_t sequence) {
    AppendPlain(out, kKindClose, 0, 0, sequence);
}

void AppendProbeRequest(std::vector<uint8_t>& out, uint16_t sequence) {
    AppendPlain(out, kKindProbe, 0, 0, sequence);
}

}  // namespace wire
