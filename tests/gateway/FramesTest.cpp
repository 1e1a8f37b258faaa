// The gateway's frames carry their fields where the handset reads them, and the handset's
// stream is cut into messages however it arrives.

#include <gtest/gtest.h>

#include "gateway/GatewayTestSupport.h"
#include "tools/gateway/Frames.h"

namespace {

using gateway::FrameWriter;
using gateway::StreamReader;

// One writer produces all six frames, so the test also pins the sequence number: it rises by one
// per frame whatever the kind, from 0 for DisplayLines to 5 for ConnectNotice.
TEST(FrameWriter, FieldsSitWhereTheHandsetReadsThem) {
    FrameWriter out;
    const uint8_t pixels[4] = {0xF8, 0x00, 0x07, 0xE0};
    const uint8_t pcm[3] = {1, 2, 3};
    out.DisplayLines(100, pixels, sizeof pixels);
    out.AudioDownload(pcm, sizeof pcm);
    out.AudioMode(2);
    // The two bytes differ, so the expected EF 80 shows that the value goes out low byte first.
    out.Volume(0x80EF);
    out.StatusRequest();
    out.ConnectNotice();
    EXPECT_EQ(out.Frames(), 6u);
    // Each frame starts with its own length, which counts the length word too. The smallest frame
    // written here is 18 bytes (0x12): 2 for the length and 16 of header. Three PCM bytes after
    // that make 21 (0x15). Pixels start 4 bytes earlier than PCM, so 4 pixel bytes still give 18.
    const std::vector<uint8_t> want = {
        // DisplayLines: length 18, magic, sequence 0, kind d, sub f, line 100, pixels at 12.
        0x12,
        0x00,
        0xDA,
        0x5A,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        'd',
        'f',
        100,
        0x00,
        0xF8,
        0x00,
        0x07,
        0xE0,
        // AudioDownload: PCM from offset 16.
        0x15,
        0x00,
        0xDA,
        0x5A,
        0x01,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        'a',
        's',
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        1,
        2,
        3,
        0x12,
        0x00,
        0xDA,
        0x5A,
        0x02,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        'a',
        'c',
        0x02,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x12,
        0x00,
        0xDA,
        0x5A,
        0x03,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        'a',
        'v',
        0xEF,
        0x80,
        0x00,
        0x00,
        0x00,
        0x00,
        0x12,
        0x00,
        0xDA,
        0x5A,
        0x04,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        'e',
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x12,
        0x00,
        0xDA,
        0x5A,
        0x05,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        'c',
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
    };
    EXPECT_EQ(out.Bytes(), want);
}

// messageSize leaves out the length word, but the word itself counts it: a message of 16 is stored
// with length 18. The remaining bytes all equal fill, so the last byte of a message tells which
// frame it came from.
std::vector<uint8_t> Frame(std::size_t messageSize, uint8_t fill) {
    std::vector<uint8_t> frame(2 + messageSize, fill);
    wire::PutU16(frame.data(), static_cast<uint16_t>(frame.size()));
    return frame;
}

TEST(StreamReader, CutsMessagesHoweverTheBytesArrive) {
    std::vector<uint8_t> stream;
    // The message of 10 bytes has length 12, the smallest length the reader accepts; the next test
    // covers 11 and below.
    for (auto [size, fill] : {std::pair{16u, 1}, {528u, 2}, {10u, 3}, {1000u, 4}}) {
        const auto frame = Frame(size, static_cast<uint8_t>(fill));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Chunks of one byte split even the length word, while the last size delivers all four
    // messages in a single push.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{17}, stream.size()}) {
        SCOPED_TRACE(chunk);
        StreamReader reader;
        std::vector<std::pair<std::size_t, uint8_t>> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // The last chunk may be short: the stream has 1562 bytes, so chunks of 17 leave 15 for
            // the end.
            reader.Push(stream.data() + at, std::min(chunk, stream.size() - at));
            // One push can complete several messages, so the reader is drained until it has none
            // left.
            while (auto message = reader.Next()) {
                got.emplace_back(message->size(), message->back());
            }
        }
        EXPECT_EQ(got, (std::vector<std::pair<std::size_t, uint8_t>>{
                           {16, 1}, {528, 2}, {10, 3}, {1000, 4}}));
        EXPECT_FALSE(reader.Broken());
    }
}

TEST(StreamReader, ALengthWordBelowTwelveBreaksTheStream) {
    for (uint16_t length : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{11}}) {
        SCOPED_TRACE(length);
        StreamReader reader;
        const auto good = Frame(16, 9);
        std::vector<uint8_t> stream(good);
        // The length word is low byte first and these lengths fit in one byte, so the high byte is
        // 0.
        stream.push_back(static_cast<uint8_t>(length));
        stream.push_back(0);
        // A good frame after the bad length must not be found again, because without a valid
        // length there is no telling where the next message starts.
        stream.insert(stream.end(), good.begin(), good.end());
        reader.Push(stream.data(), stream.size());
        EXPECT_TRUE(reader.Next().has_value());
        // The message before the bad length is still delivered. The break shows when the reader
        // comes to the bad word.
        EXPECT_FALSE(reader.Next().has_value());
        EXPECT_TRUE(reader.Broken());
        reader.Push(good.data(), good.size());
        EXPECT_FALSE(reader.Next().has_value()) << "nothing after the break";
        // Reset clears the broken state and the bytes left from the old stream, so the next push
        // starts at a length word.
        reader.Reset();
        reader.Push(good.data(), good.size());
        EXPECT_TRUE(reader.Next().has_value());
    }
}

}  // namespace
