/*
 * Hands single messages straight to the link's DispatchFrame, with no socket or frame reader
 * between, and compares the exact list of calls the sink recorded. Table rows hold a whole frame
 * and the calls it must cause. Messages too short for their kind, or of a kind or sub-kind that is
 * not passed on, must leave that list empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "link/CVelkSocketKeyDisp.h"
#include "link/RecordingSink.h"
#include "support/FakeGateway.h"

namespace {

using linktest::SinkCall;
using Op = SinkCall::Op;
using testsupport::Bytes;

Bytes Pattern(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The cast wraps past 0xFF, so Pattern(256) holds each byte value once: index 207 gives
        // 0xFF, index 208 gives 0x00.
        bytes[i] = static_cast<uint8_t>(0x30 + i);
    }
    return bytes;
}

TEST(LinkDispatch, MessagesReachTheSinkAsTheirKindSays) {
    struct Case {
        const char* name;
        Bytes frame;
        std::vector<SinkCall> calls;
    };
    // An audio mode message of 12 bytes is passed on and one of 11 is not, because its value fills
    // bytes 10 and 11. An empty payload still makes a call, with count 0.
    const Case cases[] = {
        {"audio mode", testsupport::GatewayFrame('a', 'c', 3, 12), {{Op::AudioMode, 3, {}, 0}}},
        {"volume", testsupport::GatewayFrame('a', 'v', 0xBEEF, 16), {{Op::Volume, 0xBEEF, {}, 0}}},
        {"audio download",
         testsupport::AudioDownloadFrame(Pattern(5)),
         {{Op::AudioData, 0, Pattern(5), 5}}},
        {"empty audio download", testsupport::AudioDownloadFrame({}), {{Op::AudioData, 0, {}, 0}}},
        {"display lines",
         testsupport::DisplayLinesFrame(127, Pattern(256)),
         {{Op::DisplayData, 127, Pattern(256), 256}}},
        {"display lines without pixels",
         testsupport::DisplayLinesFrame(200, {}),
         {{Op::DisplayData, 200, {}, 0}}},
        {"display, other sub-kind", testsupport::GatewayFrame('d', 'g', 1, 40), {}},
        {"audio, other sub-kind", testsupport::GatewayFrame('a', 'x', 1, 40), {}},
        {"kind k", testsupport::GatewayFrame('k', 0, 8, 16), {}},
        {"unknown kind", testsupport::GatewayFrame('z', 'f', 8, 16), {}},
        {"short audio mode", testsupport::GatewayFrame('a', 'c', 0, 11), {}},
        {"short audio download", testsupport::GatewayFrame('a', 's', 0, 15), {}},
        {"short display lines", testsupport::GatewayFrame('d', 'f', 0, 10), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        linktest::RecordingSink sink;
        CVelkSocketKeyDisp link(&sink);
        // DispatchFrame takes the message without its two-byte length word, so a 14-byte frame
        // becomes 12 bytes here.
        const std::size_t size = c.frame.size() - 2;
        // Exactly the message's bytes, so that ASan catches a read past its end.
        std::unique_ptr<uint8_t[]> message(new uint8_t[size]);
        std::memcpy(message.get(), c.frame.data() + 2, size);
        link.DispatchFrame(message.get(), static_cast<uint16_t>(size));
        EXPECT_EQ(sink.Calls(), c.calls);
    }
}

}  // namespace
