#include "link/WireFormat.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/AudioRules.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <std::size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& frame) {
    return Bytes(frame.begin(), frame.end());
}

TEST(WireFormat, KeyMessageForKeyCode3WithSequence2) {
    // Numbers go out low byte first: the sequence 2 at offset 4, the mask 0x0008 (1 << 3, for key
    // code 3) at offset 12, and 0x11223344 as 44 33 22 11 from offset 14. The length word 0x12 is
    // the frame's 18 bytes.
    const Bytes expected = {0x12, 0x00, 0xDA, 0x5A, 0x02, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x6B, 0x00, 0x08, 0x00, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(ToBytes(wire::BuildKeyMessage(2, 0x0008, 0x11223344)), expected);
}

TEST(WireFormat, KeyReleaseCarriesMaskZero) {
    const Bytes frame = ToBytes(wire::BuildKeyMessage(9, 0, 0));
    EXPECT_EQ(frame[12], 0x00);
    EXPECT_EQ(frame[13], 0x00);
    EXPECT_EQ(frame[4], 0x09);
}

TEST(WireFormat, ConnectRequestIsFixed44Bytes) {
    // The sequence field at offset 4 is 0 here, as in the probe reply; neither message takes a
    // number from the counter.
    const Bytes expected = {0x2C, 0x00, 0xDA, 0x5A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x63,
                            0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2E,
                            0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x27, 0x00};
    EXPECT_EQ(ToBytes(wire::ConnectRequest()), expected);
}

TEST(WireFormat, ProbeReply) {
    const Bytes expected = {0x12, 0x00, 0xDA, 0x5A, 0x00, 0x00, 0x01, 0x00, 0x00,
                            0x00, 0x75, 0x13, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(ToBytes(wire::BuildProbeReply()), expected);
}

TEST(WireFormat, AudioUploadHead) {
    struct Case {
        int32_t pcmCount;
        uint8_t lengthLo;
        uint8_t lengthHi;
    };
    // The length word counts the 18 head bytes and the PCM bytes that follow: 512 + 18 = 530 =
    // 0x0212. The largest upload fills the word to 0xFFFF, which makes kMaxUploadBytes 65535 - 18
    // = 65517.
    const Case cases[] = {{512, 0x12, 0x02}, {0, 0x12, 0x00}, {wire::kMaxUploadBytes, 0xFF, 0xFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pcmCount);
        const Bytes expected = {c.lengthLo, c.lengthHi, 0xDA, 0x5A, 0x06, 0x00, 0x00, 0x00, 0x00,
                                0x00,       0x61,       0x73, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01};
        EXPECT_EQ(ToBytes(wire::BuildAudioUploadHead(6, 3, 0x01020304, c.pcmCount)), expected);
    }
}

// Only the sequence at offsets 4 and 5 and the low flag byte at offset 24 vary; the other bytes
// are what a fresh record reports.
Bytes StatusReportWith(uint16_t sequence, uint8_t flagLo) {
    Bytes frame = {0x2A,
                   0x00,
                   0xDA,
                   0x5A,
                   static_cast<uint8_t>(sequence),
                   static_cast<uint8_t>(sequence >> 8),
                   0x00,
                   0x00,
                   0x00,
                   0x00,
                   0x65,
                   0x00,
                   0x04,
                   0x00,
                   0x00,
                   0x00,
                   0xA0,
                   0x0F,
                   0xFA,
                   0x00,
                   0xEC,
                   0xFF,
                   0x00,
                   0x00,
                   flagLo,
                   0x00};
    // 26 bytes are listed above, so 16 zeros bring the frame to 42, the 0x2A of its length word.
    frame.insert(frame.end(), 42 - frame.size(), 0x00);
    return frame;
}

TEST(WireFormat, StatusReportInitialAndAfterAudioModes) {
    wire::StatusRecord record;
    record.Stamp(4);
    EXPECT_EQ(ToBytes(wire::BuildStatusReport(record)), StatusReportWith(4, 0x1F));

    record.SetFlagWord(audio::AudioFlagsAfter(record.FlagWord(), 1));
    record.Stamp(6);
    EXPECT_EQ(ToBytes(wire::BuildStatusReport(record)), StatusReportWith(6, 0x5F));

    record.SetFlagWord(audio::AudioFlagsAfter(record.FlagWord(), 0));
    record.Stamp(0x0102);
    EXPECT_EQ(ToBytes(wire::BuildStatusReport(record)), StatusReportWith(0x0102, 0x1F));
}

TEST(WireFormat, PlaybackLevelChangesOnlyItsFields) {
    wire::StatusRecord record;
    // This has to be a copy, so that the change made next cannot show in it.
    const auto before = record.Bytes();
    record.SetPlaybackLevel(-2, 0x11223344);
    const auto& after = record.Bytes();
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        switch (i) {
            // -2 is 0xFFFE in 16 bits, stored as FE FF; the second argument fills offsets 36 to
            // 39, again low byte first.
            case 28:
                EXPECT_EQ(after[i], 0xFE);
                break;
            case 29:
                EXPECT_EQ(after[i], 0xFF);
                break;
            case 36:
            case 37:
            case 38:
            case 39:
                EXPECT_EQ(after[i], static_cast<uint8_t>(0x11223344u >> (8 * (i - 36))));
                break;
            default:
                EXPECT_EQ(after[i], before[i]);
        }
    }
}

TEST(WireFormat, AcceptanceOfLengthWords) {
    struct Case {
        uint16_t lengthWord;
        bool accepted;
        uint16_t messageSize;
    };
    // A message is the length word less its own two bytes, so 12 gives 10 and 562 gives 560. Those
    // two are the ends of the accepted range: 10 bytes just reach the sub-kind at offset 9.
    const Case cases[] = {{0, false, 0},   {1, false, 0},     {2, false, 0},    {11, false, 0},
                          {12, true, 10},  {18, true, 16},    {562, true, 560}, {563, false, 0},
                          {600, false, 0}, {0xFFFF, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengthWord);
        const auto size = wire::AcceptLengthWord(c.lengthWord);
        // Stops the test on a mismatch, because the optional is dereferenced below.
        ASSERT_EQ(size.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*size, c.messageSize);
        }
    }
}

// TakeSequenced adds one, hands that number out and adds one again, while TakeUnsequenced adds
// only one. From 1 the key message carries 2 and leaves 3, the status report carries 4 and leaves
// 5, and the probe reply leaves 6. A connect notice puts the counter back to 1, so the next number
// is 2 again.
TEST(WireFormat, WorkedSequenceNumbering) {
    wire::SequenceCounter counter;
    counter.SetValue(1234);  // whatever came before the connection
    counter.OnConnected();
    counter.TakeUnsequenced();  // ConnectRequest carries 0
    EXPECT_EQ(counter.Value(), 1);
    EXPECT_EQ(counter.TakeSequenced(), 2);  // KeyMessage
    EXPECT_EQ(counter.TakeSequenced(), 4);  // StatusReport
    counter.TakeUnsequenced();              // ProbeReply
    EXPECT_EQ(counter.Value(), 6);
    EXPECT_EQ(counter.TakeSequenced(), 7);
    EXPECT_EQ(counter.Value(), 8);
    counter.OnConnectNotice();
    EXPECT_EQ(counter.TakeSequenced(), 2);
}

TEST(WireFormat, SequenceWrapsFrom65535) {
    struct Case {
        uint16_t before;
        bool sequenced;
        uint16_t carried;
        uint16_t after;
    };
    // Both additions wrap in 16 bits: from 65534 the message carries 65535 and leaves 0, and from
    // 65535 it carries 0 and leaves 1.
    const Case cases[] = {{65533, true, 65534, 65535},
                          {65534, true, 65535, 0},
                          {65535, true, 0, 1},
                          {65535, false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.before << (c.sequenced ? " sequenced" : " unsequenced"));
        wire::SequenceCounter counter;
        counter.SetValue(c.before);
        if (c.sequenced) {
            EXPECT_EQ(counter.TakeSequenced(), c.carried);
        } else {
            counter.TakeUnsequenced();
        }
        EXPECT_EQ(counter.Value(), c.after);
    }
}

TEST(WireFormat, TimeStampIsMillisecondsTimesThousandIn32Bits) {
    struct Case {
        uint32_t tickMs;
        uint32_t stamp;
    };
    // 4294968 * 1000 is 4294968000, which is 704 above 2^32; the stamp keeps just that remainder.
    const Case cases[] = {{0, 0}, {1, 1000}, {4294967, 4294967000u}, {4294968, 704}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tickMs);
        EXPECT_EQ(wire::TimeStamp(c.tickMs), c.stamp);
    }
}

TEST(WireFormat, ClassificationOfReceivedMessages) {
    using wire::Received;
    struct Case {
        uint8_t kind;
        uint8_t subKind;
        std::size_t size;
        Received expected;
    };
    // Sizes one below a minimum sit next to the minimum itself: 12 bytes for 'a' with 'c' or 'v'
    // and for 'd' with 'f', 16 for 'a' with 's'. Kinds 'e', 'r' and 'u' are taken with different
    // sub-kinds, but 'c' only with 0.
    const Case cases[] = {
        {'a', 'c', 12, Received::AudioModeCommand}, {'a', 'c', 11, Received::TooShort},
        {'a', 's', 16, Received::AudioDownload},    {'a', 's', 15, Received::TooShort},
        {'a', 'v', 12, Received::VolumeCommand},    {'a', 'v', 10, Received::TooShort},
        {'a', 'x', 10, Received::Ignored},          {'a', 0, 20, Received::Ignored},
        {'c', 0, 10, Received::ConnectNotice},      {'c', 1, 10, Received::Ignored},
        {'d', 'f', 12, Received::DisplayLines},     {'d', 'f', 11, Received::TooShort},
        {'d', 'g', 300, Received::Ignored},         {'e', 0, 10, Received::StatusRequest},
        {'e', 'z', 10, Received::StatusRequest},    {'r', 0, 10, Received::CloseRequest},
        {'r', 7, 560, Received::CloseRequest},      {'u', 0, 10, Received::ProbeRequest},
        {'u', 19, 16, Received::ProbeRequest},      {'k', 0, 16, Received::Ignored},
        {'A', 'c', 12, Received::Ignored},          {0, 0, 10, Received::Ignored},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> message(c.size, 0);
        message[8] = c.kind;
        message[9] = c.subKind;
        EXPECT_EQ(wire::Classify(message.data(), message.size()), c.expected)
            << "kind " << int{c.kind} << " sub-kind " << int{c.subKind} << " size " << c.size
            << " gave " << wire::ToString(wire::Classify(message.data(), message.size()));
    }
}

}  // namespace
