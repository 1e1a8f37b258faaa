#pragma once
// The frames the gateway sends to the handset, one builder for each message of kMessages that
// travels that way, so that each field is placed in one spot. The demo gateway, the tests' fake
// gateway and the benchmarks build their frames with these. Pure.
//
// Each appends one whole frame to out: the length word (in 16 bits, as the handset reads it),
// then the message: magic, sequence number, two zero words, kind and sub-kind letters, the
// value word, and except for DisplayLines a zero time stamp; then the payload. The handset reads
// neither magic, sequence number nor time stamp; they are there for whoever traces the stream.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/WireFormat.h"

namespace wire {

// A message of headSize header bytes and count payload bytes after them: the header's fields
// as far as each fits whole into headSize, zeros up to headSize, then the payload (payload may
// be null when count is 0). The builders below use it; so may a test or a fuzzer that wants a
// message no gateway sends (cut short, of an unknown kind).
void AppendMessage(std::vector<uint8_t>& out, const Header& header, std::size_t headSize,
                   const uint8_t* payload = nullptr, std::size_t count = 0);

// count bytes of RGB565 pixels, two a pixel, from offset 12 (there is no time stamp); the line
// is the value word's low byte. The handset writes lines 16 to 127 full width (128 pixels to a
// line, wrapping to the next) and lines 1 to 13 into the status bar's band (68 pixels from
// column 30 to a line); the frame is the same.
void AppendDisplayLines(std::vector<uint8_t>& out, uint8_t line, const uint8_t* pixels,
                        std::size_t count, uint16_t sequence = 0);
// PCM bytes from offset 16; the value word is 0.
void AppendAudioDownload(std::vector<uint8_t>& out, const uint8_t* pcm, std::size_t count,
                         uint16_t sequence = 0);
void AppendAudioMode(std::vector<uint8_t>& out, uint16_t mode, uint16_t sequence = 0);
void AppendVolume(std::vector<uint8_t>& out, uint16_t word, uint16_t sequence = 0);
// The four without a value: 16 bytes, sub-kind and value 0.
void AppendConnectNotice(std::vector<uint8_t>& out, uint16_t sequence = 0);
void AppendStatusRequest(std::vector<uint8_t>& out, uint16_t sequence = 0);
void AppendCloseRequest(std::vector<uint8_t>& out, uint16_t sequence = 0);
void AppendProbeRequest(std::vector<uint8_t>& out, uint16_t sequence = 0);

}  // namespace wire
