// Feeds arbitrary bytes to both control datagram parsers. An accepted control datagram must
// encode back to the very same bytes, and an accepted data copy's bytes are all read, so that
// the sanitizers see a count that reaches past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ControlChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly the input, so that a read one past its end is caught.
    const std::vector<uint8_t> exact(data, data + size);
    platform::ControlDatagram control;
    if (platform::ParseControlDatagram(exact.data(), exact.size(), control)) {
        uint8_t encoded[platform::kControlDatagramBytes];
        platform::EncodeControlDatagram(control, encoded);
        if (exact.size() != sizeof encoded ||
            std::memcmp(encoded, exact.data(), sizeof encoded) != 0) {
            std::abort();
        }
    }
    platform::CopyDataView copy;
    if (platform::ParseCopyDataDatagram(exact.data(), exact.size(), copy)) {
        if (copy.data != exact.data() + platform::kCopyDataHeaderBytes ||
            copy.cbData != exact.size() - platform::kCopyDataHeaderBytes) {
            std::abort();
        }
        volatile uint32_t sum = 0;
        for (uint32_t i = 0; i < copy.cbData; ++i) {
            sum = sum + copy.data[i];
        }
    }
    return 0;
}
