// The gateway's frames, byte for byte as the builders write them, and a builder for every
// message that travels to the handset.

#include "link/GatewayFrames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link/MessageTable.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wire::Received;

// "12 00 DA 5A" and so on: one byte per pair of hex digits.
Bytes FromHex(const char* text) {
    Bytes bytes;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) {
        bytes.push_back(static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16)));
    }
    return bytes;
}

const uint8_t kPixels[] = {0xF8, 0x00, 0x07, 0xE0};
const uint8_t kBandPixels[] = {0x12, 0x34};
const uint8_t kPcm[] = {1, 2, 3};

struct BuilderCase {
    const char* name;
    std::function<void(Bytes&)> build;
    // Length word | magic, sequence, two zero words | kind, sub-kind, value | time stamp, payload
    const char* bytes;
    Received received;
};

const BuilderCase kBuilderCases[] = {
    {"DisplayLines full width, pixels at 12",
     [](Bytes& out) { wire::AppendDisplayLines(out, 16, kPixels, sizeof kPixels); },
     "12 00  DA 5A 00 00 00 00 00 00  64 66 10 00  F8 00 07 E0", Received::DisplayLines},
    {"DisplayLines into the band, with a sequence number",
     [](Bytes& out) { wire::AppendDisplayLines(out, 1, kBandPixels, sizeof kBandPixels, 7); },
     "10 00  DA 5A 07 00 00 00 00 00  64 66 01 00  12 34", Received::DisplayLines},
    {"DisplayLines without pixels",
     [](Bytes& out) { wire::AppendDisplayLines(out, 127, nullptr, 0); },
     "0E 00  DA 5A 00 00 00 00 00 00  64 66 7F 00", Received::DisplayLines},
    {"AudioDownload, PCM at 16",
     [](Bytes& out) { wire::AppendAudioDownload(out, kPcm, sizeof kPcm, 0x0102); },
     "15 00  DA 5A 02 01 00 00 00 00  61 73 00 00  00 00 00 00  01 02 03", Received::AudioDownload},
    {"AudioDownload without PCM", [](Bytes& out) { wire::AppendAudioDownload(out, nullptr, 0); },
     "12 00  DA 5A 00 00 00 00 00 00  61 73 00 00  00 00 00 00", Received::AudioDownload},
    {"AudioModeCommand", [](Bytes& out) { wire::AppendAudioMode(out, 4); },
     "12 00  DA 5A 00 00 00 00 00 00  61 63 04 00  00 00 00 00", Received::AudioModeCommand},
    {"VolumeCommand", [](Bytes& out) { wire::AppendVolume(out, 0x80EF, 3); },
     "12 00  DA 5A 03 00 00 00 00 00  61 76 EF 80  00 00 00 00", Received::VolumeCommand},
    {"ConnectNotice", [](Bytes& out) { wire::AppendConnectNotice(out); },
     "12 00  DA 5A 00 00 00 00 00 00  63 00 00 00  00 00 00 00", Received::ConnectNotice},
    {"StatusRequest", [](Bytes& out) { wire::AppendStatusRequest(out, 0xFFFF); },
     "12 00  DA 5A FF FF 00 00 00 00  65 00 00 00  00 00 00 00", Received::StatusRequest},
    {"CloseRequest", [](Bytes& out) { wire::AppendCloseRequest(out); },
     "12 00  DA 5A 00 00 00 00 00 00  72 00 00 00  00 00 00 00", Received::CloseRequest},
    {"ProbeRequest", [](Bytes& out) { wire::AppendProbeRequest(out); },
     "12 00  DA 5A 00 00 00 00 00 00  75 00 00 00  00 00 00 00", Received::ProbeRequest},
};

TEST(GatewayFrames, EveryBuilderByteForByte) {
    for (const BuilderCase& c : kBuilderCases) {
        SCOPED_TRACE(c.name);
        Bytes frame;
        c.build(frame);
        EXPECT_EQ(frame, FromHex(c.bytes));
        ASSERT_GE(frame.size(), wire::kLengthWordSize);
        EXPECT_EQ(wire::Classify(frame.data() + 2, frame.size() - 2), c.received);
    }
}

TEST(GatewayFrames, BuildersAppend) {
    Bytes out = {0xAA};
    wire::AppendProbeRequest(out);
    wire::AppendAudioMode(out, 1, 1);
    EXPECT_EQ(out, FromHex("AA  12 00 DA 5A 00 00 00 00 00 00 75 00 00 00 00 00 00 00"
                           "    12 00 DA 5A 01 00 00 00 00 00 61 63 01 00 00 00 00 00"));
}

TEST(GatewayFrames, EveryMessageToTheHandsetHasABuilder) {
    std::set<Received> built;
    for (const BuilderCase& c : kBuilderCases) {
        built.insert(c.received);
    }
    for (const wire::MessageRow& row : wire::kMessages) {
        if (row.direction == wire::FrameDirection::ToHandset) {
            EXPECT_EQ(built.count(row.received), 1u) << row.name << " has no builder case";
        }
    }
}

// The general form, for frames that no gateway sends: a field that does not fit whole into the
// head is left out.
TEST(GatewayFrames, MessagesCutShortOrPadded) {
    struct Case {
        wire::Header header;
        std::size_t headSize;
        const char* bytes;
    };
    const Case cases[] = {
        {{0, 0, 'z', 'f', 8, 0},
         20,
         "16 00  DA 5A 00 00 00 00 00 00  7A 66 08 00  00 00 00 00  00 00 00 00"},
        {{1, 1, 'k', 0, 8, 0x11223344},
         16,
         "12 00  DA 5A 01 00 01 00 00 00  6B 00 08 00  44 33 22 11"},
        {{1, 1, 'k', 0, 8, 0x11223344}, 14, "10 00  DA 5A 01 00 01 00 00 00  6B 00 08 00  00 00"},
        {{0, 0, 'a', 'v', 5, 0}, 12, "0E 00  DA 5A 00 00 00 00 00 00  61 76 05 00"},
        {{0, 0, 'a', 'c', 3, 0}, 11, "0D 00  DA 5A 00 00 00 00 00 00  61 63 00"},
        {{0, 0, 'e', 0, 0, 0}, 10, "0C 00  DA 5A 00 00 00 00 00 00  65 00"},
        {{0, 0, 'x', 'y', 1, 0}, 9, "0B 00  DA 5A 00 00 00 00 00 00  78"},
        {{2, 0, 'x', 'y', 1, 0}, 3, "05 00  DA 5A 00"},
        {{0, 0, 'x', 'y', 1, 0}, 1, "03 00  00"},
        {{0, 0, 'x', 'y', 1, 0}, 0, "02 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "head of " << c.headSize);
        Bytes frame;
        wire::AppendMessage(frame, c.header, c.headSize);
        EXPECT_EQ(frame, FromHex(c.bytes));
    }
}

}  // namespace
