/*
 * Codes the control message, the data-copy message and its answer to and from bytes, without any
 * socket work. Each parser checks the datagram's size before reading and fills its output only
 * once every check has passed, so a refused datagram leaves the caller's values as they were.
 */
#include "platform/ControlDatagram.h"

#include <cstring>

#include "platform/ByteOrder.h"

namespace platform {
namespace {

constexpr uint32_t kCopyDataCommand = WM_COPYDATA;

}  // namespace

void EncodeControlDatagram(const ControlDatagram& message, uint8_t out[kControlDatagramBytes]) {
    PutU32(out, message.command);
    PutU32(out + 4, 0);
    PutU64(out + 8, message.argument);
}

bool ParseControlDatagram(const uint8_t* bytes, std::size_t size, ControlDatagram& out) {
    if (bytes == nullptr || size != kControlDatagramBytes || GetU32(bytes + 4) != 0) {
        return false;
    }
    out.command = GetU32(bytes);
    out.argument = GetU64(bytes + 8);
    return true;
}

bool EncodeCopyDataDatagram(uint64_t sender, const COPYDATASTRUCT& record,
                            std::vector<uint8_t>& out) {
    // Checked before out is resized, so a refusal leaves it alone. A null pointer is accepted with
    // a count of 0.
    if (record.cbData > kMaxCopyDataBytes || (record.cbData > 0 && record.lpData == nullptr)) {
        return false;
    }
    out.assign(kCopyDataHeaderBytes + record.cbData, 0);
    PutU32(out.data(), kCopyDataCommand);
    PutU32(out.data() + 4, 0);
    PutU64(out.data() + 8, sender);
    PutU32(out.data() + 16, record.dwData);
    PutU32(out.data() + 20, record.cbData);
    // memcpy must not be given a null pointer, even for 0 bytes.
    if (record.cbData > 0) {
        std::memcpy(out.data() + kCopyDataHeaderBytes, record.lpData, record.cbData);
    }
    return true;
}

bool ParseCopyDataDatagram(const uint8_t* bytes, std::size_t size, CopyDataView& out) {
    if (bytes == nullptr || size < kCopyDataHeaderBytes || GetU32(bytes) != kCopyDataCommand ||
        GetU32(bytes + 4) != 0) {
        return false;
    }
    const uint32_t cbData = GetU32(bytes + 20);
    // The size is at least 24 here, so the subtraction cannot wrap; a 29-byte datagram must state
    // 5.
    if (cbData != size - kCopyDataHeaderBytes) {
        return false;
    }
    out.sender = GetU64(bytes + 8);
    out.dwData = GetU32(bytes + 16);
    out.cbData = cbData;
    // Nothing is copied, so the received buffer must outlive the view.
    out.data = bytes + kCopyDataHeaderBytes;
    return true;
}

void EncodeCopyAnswer(uint64_t result, uint8_t out[kCopyAnswerBytes]) {
    PutU64(out, result);
}

bool ParseCopyAnswer(const uint8_t* bytes, std::size_t size, uint64_t& result) {
    // Any value is a valid result, 0 included, so only the return value tells failure.
    if (bytes == nullptr || size != kCopyAnswerBytes) {
        return false;
    }
    result = GetU64(bytes);
    return true;
}

}  // namespace platform
