#pragma once
// The control channel's datagrams, byte for byte, all little-endian. Pure functions: the
// transport that carries them lives in posix/.
//
// - A control message: u32 command, u32 0, u64 argument; 16 bytes.
// - The data-copy message: u32 WM_COPYDATA, u32 0, u64 sender handle, u32 dwData, u32 cbData,
//   then cbData bytes.
// - The answer to a data copy: u64 result; 8 bytes.
// - A text command: a data copy from a client, the client's own handle as sender, dwData
//   kTextCommandTag, then at most kMaxTextBytes of UTF-8 ("link set delay=80ms"). Its answer:
//   a data copy from the simulator, its handle as sender, dwData kTextAnswerTag, then at most
//   kMaxTextBytes of UTF-8: "ok", "ok " and what was done, or "error: " and why. Neither is
//   answered with a result.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/framework/Messages.h"

namespace platform {

inline constexpr std::size_t kControlDatagramBytes = 16;
inline constexpr std::size_t kCopyDataHeaderBytes = 24;
inline constexpr std::size_t kCopyAnswerBytes = 8;
// The largest data copy the channel carries: one framebuffer.
inline constexpr std::size_t kMaxCopyDataBytes = 65536;
// dwData of the text command and of its answer (the framebuffer export's is 0).
inline constexpr uint32_t kTextCommandTag = 1;
inline constexpr uint32_t kTextAnswerTag = 2;
inline constexpr std::size_t kMaxTextBytes = 1024;

// Parsing checks the exact size and the zero words; false for anything else.
struct ControlDatagram {
    uint32_t command = 0;
    uint64_t argument = 0;
};
void EncodeControlDatagram(const ControlDatagram& message, uint8_t out[kControlDatagramBytes]);
bool ParseControlDatagram(const uint8_t* bytes, std::size_t size, ControlDatagram& out);

struct CopyDataView {
    uint64_t sender = 0;
    uint32_t dwData = 0;
    const uint8_t* data = nullptr;  // points into the parsed bytes
    uint32_t cbData = 0;
};
// The whole datagram for record. False, with out untouched, for more than kMaxCopyDataBytes or
// for bytes promised without an address.
bool EncodeCopyDataDatagram(uint64_t sender, const COPYDATASTRUCT& record,
                            std::vector<uint8_t>& out);
// cbData must equal the bytes that follow the header.
bool ParseCopyDataDatagram(const uint8_t* bytes, std::size_t size, CopyDataView& out);

void EncodeCopyAnswer(uint64_t result, uint8_t out[kCopyAnswerBytes]);
bool ParseCopyAnswer(const uint8_t* bytes, std::size_t size, uint64_t& result);

}  // namespace platform
