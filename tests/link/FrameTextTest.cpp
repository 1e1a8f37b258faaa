// Each frame becomes one line that names it for the direction it travels in.

#include <gtest/gtest.h>

#include <vector>

#include "link/FrameText.h"
#include "link/WireFormat.h"

namespace {

using wire::FrameDirection;

// A message of `size` bytes: sequence number, kind, sub-kind and value set, the rest zero.
std::vector<uint8_t> Message(std::size_t size, uint8_t kind, uint8_t subKind, uint16_t value,
                             uint16_t sequence = 0) {
    // Fields are written only where they fit, so the same helper also builds messages that are cut
    // off inside the header, down to an empty one.
    std::vector<uint8_t> m(size, 0);
    if (size >= 2) {
        wire::PutU16(m.data(), wire::kMagic);
    }
    if (size >= 4) {
        wire::PutU16(m.data() + 2, sequence);
    }
    // Kind and sub-kind go in together and need 10 bytes. A message of 9 bytes gets neither, and
    // its line is expected to name no kind.
    if (size > 9) {
        m[8] = kind;
        m[9] = subKind;
    }
    // The value fills bytes 10 and 11. A message of 10 bytes has a kind but no value, so its line
    // leaves the value out and ends in "short".
    if (size >= 12) {
        wire::PutU16(m.data() + 10, value);
    }
    return m;
}

struct TextCase {
    FrameDirection direction;
    std::vector<uint8_t> message;
    const char* text;
};

const FrameDirection kTo = FrameDirection::ToHandset;
const FrameDirection kFrom = FrameDirection::FromHandset;

// The len in a line counts the length word, so it is the message size plus 2: 12 + 512 gives 526.
// The line number is the low byte of the value, so 0x0301 prints value=769 but line=1. Pixels take
// two bytes each and an odd byte is dropped: 545 bytes make 272. Volume and key values are printed
// in hex, others in decimal. The direction decides the name: k/0 is a KeyMessage from the handset
// and unknown towards it.
const TextCase kCases[] = {
    {kTo, Message(12 + 512, 'd', 'f', 16, 3),
     "gw>hs d/f DisplayLines seq=3 value=16 len=526 line=16 pixels=256"},
    {kTo, Message(12 + 545, 'd', 'f', 0x0301),
     "gw>hs d/f DisplayLines seq=0 value=769 len=559 line=1 pixels=272"},
    {kTo, Message(12, 'd', 'f', 20),
     "gw>hs d/f DisplayLines seq=0 value=20 len=14 line=20 pixels=0"},
    {kTo, Message(16 + 544, 'a', 's', 0),
     "gw>hs a/s AudioDownload seq=0 value=0 len=562 bytes=544"},
    {kTo, Message(12, 'a', 's', 0), "gw>hs a/s AudioDownload seq=0 value=0 len=14 short"},
    {kTo, Message(16, 'a', 'c', 2), "gw>hs a/c AudioModeCommand seq=0 value=2 len=18"},
    {kTo, Message(16, 'a', 'v', 0x80EF), "gw>hs a/v VolumeCommand seq=0 value=0x80EF len=18"},
    {kTo, Message(16, 'a', 'x', 5), "gw>hs a/x unknown seq=0 value=5 len=18"},
    {kTo, Message(16, 'c', 0, 0), "gw>hs c/0 ConnectNotice seq=0 value=0 len=18"},
    {kTo, Message(16, 'c', 1, 0), "gw>hs c/1 unknown seq=0 value=0 len=18"},
    {kTo, Message(16, 'e', 0, 0), "gw>hs e/0 StatusRequest seq=0 value=0 len=18"},
    {kTo, Message(16, 'r', 0, 0), "gw>hs r/0 CloseRequest seq=0 value=0 len=18"},
    {kTo, Message(16, 'u', 7, 0), "gw>hs u/7 ProbeRequest seq=0 value=0 len=18"},
    {kTo, Message(16, 'k', 0, 0x20), "gw>hs k/0 unknown seq=0 value=32 len=18"},
    {kFrom, Message(16, 'k', 0, 0x0020, 2), "hs>gw k/0 KeyMessage seq=2 value=0x0020 len=18"},
    {kFrom, Message(16 + 512, 'a', 's', 2, 8),
     "hs>gw a/s AudioUpload seq=8 value=2 len=530 bytes=512"},
    {kFrom, Message(40, 'e', 0, 4, 4), "hs>gw e/0 StatusReport seq=4 value=4 len=42"},
    {kFrom, Message(42, 'c', 0, 1), "hs>gw c/0 ConnectRequest seq=0 value=1 len=44"},
    {kFrom, Message(16, 'u', 19, 4), "hs>gw u/19 ProbeReply seq=0 value=4 len=18"},
    {kFrom, Message(16, 'd', 'f', 16), "hs>gw d/f unknown seq=0 value=16 len=18"},
    {kFrom, Message(10, 'k', 0, 0), "hs>gw k/0 KeyMessage seq=0 len=12 short"},
    {kFrom, Message(9, 'k', 0, 0), "hs>gw short len=11"},
    {kFrom, Message(0, 0, 0, 0), "hs>gw short len=2"},
};

TEST(FrameText, OneLinePerFrame) {
    for (const TextCase& c : kCases) {
        // For the empty message data() may be null, so the size has to be tested before a byte is
        // read.
        EXPECT_EQ(wire::DescribeFrame(c.direction, c.message.data(), c.message.size()), c.text);
    }
}

}  // namespace
