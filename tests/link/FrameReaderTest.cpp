/*
 * Checks how a byte stream is cut back into messages, whatever sizes the reads come in. A scripted
 * source feeds the frame reader, and a helper collects messages until the reader reports something
 * other than a frame, so a test compares both the messages and the way the stream ended. The cases
 * cover split and batched reads, ends in the middle of a frame, the length limits, the lasting
 * refusal after a bad length word, and malformed files that also go through the link's dispatch.
 */
#include "link/FrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "link/CVelkSocketKeyDisp.h"
#include "link/RecordingSink.h"
#include "support/FakeGateway.h"

namespace {

using testsupport::Bytes;
using Result = wire::FrameReader::Result;

// Hands out a byte stream in the chunk sizes the test asks for, then ends or fails.
class ChunkedSource : public wire::IByteSource {
  public:
    // With an empty chunk list a read gives as much as fits. A chunk of 0 would return 0 and look
    // like the end of the stream, so the lists hold positive sizes. atEnd is what reads return
    // once the stream is used up: 0 for a closed connection, -1 for an error.
    ChunkedSource(Bytes stream, std::vector<std::size_t> chunks, int32_t atEnd = 0)
        : m_stream(std::move(stream)), m_chunks(chunks.begin(), chunks.end()), m_atEnd(atEnd) {}

    int32_t Read(uint8_t* buffer, int32_t count) override {
        if (m_at == m_stream.size()) {
            return m_atEnd;
        }
        std::size_t chunk = m_stream.size() - m_at;
        if (!m_chunks.empty()) {
            chunk = std::min(chunk, m_chunks.front());
            m_chunks.pop_front();
        }
        // The reader may have room for less than the chunk. The chunk is used up all the same, but
        // m_at moves only by the bytes copied, so the rest comes with later reads and no byte is
        // lost.
        chunk = std::min(chunk, static_cast<std::size_t>(count));
        std::memcpy(buffer, m_stream.data() + m_at, chunk);
        m_at += chunk;
        return static_cast<int32_t>(chunk);
    }

  private:
    Bytes m_stream;
    std::deque<std::size_t> m_chunks;
    int32_t m_atEnd;
    std::size_t m_at = 0;
};

struct Drained {
    std::vector<Bytes> messages;
    Result end = Result::Frame;
};

// Calls Next until it returns something other than Frame and keeps that result as the end. The
// source must run out or be refused at some point, or this would not return.
Drained Drain(wire::FrameReader& reader, wire::IByteSource& source) {
    Drained out;
    for (;;) {
        const uint8_t* message = nullptr;
        uint16_t size = 0;
        const Result result = reader.Next(source, message, size);
        if (result != Result::Frame) {
            out.end = result;
            return out;
        }
        // Copied before the next call to Next, so the collected messages do not depend on how long
        // the reader's pointer stays valid.
        out.messages.emplace_back(message, message + size);
    }
}

Bytes MessageOf(const Bytes& frame) {
    return Bytes(frame.begin() + 2, frame.end());
}

TEST(FrameReader, LengthWordArrivingOneByteAtATime) {
    const Bytes frame = testsupport::DisplayLinesFrame(7, {1, 2, 3, 4});
    // One chunk of 1 for each byte of the frame, so the two halves of the length word come from
    // different reads and the reader has to keep the first.
    ChunkedSource source(frame, std::vector<std::size_t>(frame.size(), 1));
    wire::FrameReader reader;
    const Drained got = Drain(reader, source);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0], MessageOf(frame));
    EXPECT_EQ(got.end, Result::Closed);
}

TEST(FrameReader, TakesManyFramesPerRead) {
    Bytes stream;
    for (int i = 0; i < 100; ++i) {
        stream = testsupport::Concat(
            {stream, testsupport::DisplayLinesFrame(static_cast<uint8_t>(i), Bytes(256, 0x5A))});
    }
    // No chunk sizes, so only the room in the reader's buffer limits a read. The count of two
    // reads below holds only while the default buffer takes all 100 frames at once.
    ChunkedSource source(stream, {});
    wire::FrameReader reader;
    const Drained got = Drain(reader, source);
    EXPECT_EQ(got.messages.size(), 100u);
    // One read for all frames, one that sees the end.
    EXPECT_EQ(reader.ReadCalls(), 2u);
}

TEST(FrameReader, EndOfStream) {
    struct Case {
        const char* name;
        Bytes stream;
        int32_t atEnd;
        std::size_t frames;
        Result end;
    };
    const Bytes good = testsupport::GatewayFrame('e', 0, 0, 10);
    // A stream that stops inside a length word or a message ends as Closed, just like one that
    // stops between frames, and the unfinished part is not handed out. In the fourth case 12 whole
    // bytes are followed by 11 of the next frame, which gives one message. Only a failing read
    // gives Error.
    const Case cases[] = {
        {"clean end", good, 0, 1, Result::Closed},
        {"error", good, -1, 1, Result::Error},
        {"end inside length word", testsupport::Concat({good, {0x12}}), 0, 1, Result::Closed},
        {"end inside message", testsupport::Concat({good, Bytes(good.begin(), good.end() - 1)}), 0,
         1, Result::Closed},
        {"empty stream", {}, 0, 0, Result::Closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkedSource source(c.stream, {3, 1, 5}, c.atEnd);
        wire::FrameReader reader;
        const Drained got = Drain(reader, source);
        EXPECT_EQ(got.messages.size(), c.frames);
        EXPECT_EQ(got.end, c.end);
    }
}

// The limits of a message through the reader: 10 and 560 bytes pass, one less or one more
// ends the stream there.
TEST(FrameReader, LengthWordLimits) {
    struct Case {
        uint16_t lengthWord;
        Result first;
    };
    const Case cases[] = {
        {11, Result::Refused}, {12, Result::Frame}, {562, Result::Frame}, {563, Result::Refused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengthWord);
        // The length word counts its own two bytes: 12 announces a message of 10 bytes, 562 one of
        // 560.
        Bytes message(c.lengthWord - 2u, 0x5A);
        const Bytes stream = testsupport::RawFrame(c.lengthWord, message);
        ChunkedSource source(stream, {});
        wire::FrameReader reader(wire::kMaxFrameSize);
        const uint8_t* got = nullptr;
        uint16_t size = 0;
        // Has to stop the test on a mismatch, because got is still null when no frame came out and
        // is read below.
        ASSERT_EQ(reader.Next(source, got, size), c.first);
        if (c.first == Result::Frame) {
            EXPECT_EQ(Bytes(got, got + size), message);
            EXPECT_EQ(reader.Next(source, got, size), Result::Closed);
        }
    }
}

TEST(FrameReader, RefusedLengthWordHidesBufferedFramesUntilReset) {
    const Bytes before = testsupport::GatewayFrame('a', 'v', 1, 12);
    const Bytes after = testsupport::GatewayFrame('a', 'v', 2, 12);
    // The bytes 0x58, 0x02 make 600 with the low byte first and 22530 with the high byte first,
    // both above the limit of 562. The valid frame behind them is there to show that the reader
    // does not search for a new start.
    const Bytes stream = testsupport::Concat({before, {0x58, 0x02}, Bytes(20, 0), after});
    ChunkedSource source(stream, {});
    wire::FrameReader reader;
    const Drained got = Drain(reader, source);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0], MessageOf(before));
    EXPECT_EQ(got.end, Result::Refused);
    const uint8_t* message = nullptr;
    uint16_t size = 0;
    EXPECT_EQ(reader.Next(source, message, size), Result::Refused);

    // Ends the refusal and drops what is left of the old stream, so that the first message from
    // the new source is the one that comes out.
    reader.Reset();
    ChunkedSource next(after, {});
    ASSERT_EQ(reader.Next(next, message, size), Result::Frame);
    EXPECT_EQ(Bytes(message, message + size), MessageOf(after));
}

// Frames of every allowed size, cut at random points, through the smallest buffer that holds
// one frame: every frame comes out whole and in order.
TEST(FrameReader, RandomChunkingThroughSmallestBuffer) {
    // The fixed seed gives the same bytes and cuts on each run, so a failure can be repeated.
    std::mt19937 random(2502);
    Bytes stream;
    std::vector<Bytes> expected;
    // Steps of 7 give the sizes 10, 17, 24 and so on up to 556, which makes 79 frames.
    for (uint16_t size = wire::kMinMessageSize; size <= wire::kMaxMessageSize; size += 7) {
        Bytes message(size);
        for (uint8_t& b : message) {
            b = static_cast<uint8_t>(random());
        }
        expected.push_back(message);
        stream = testsupport::Concat({stream, testsupport::RawFrame(size + 2, message)});
    }
    std::vector<std::size_t> chunks;
    // Chunks run from 1 to 700 bytes, so some are longer than the largest frame of 562. Those are
    // cut to the free room, so the list can run out before the stream does; the remaining reads
    // then take whatever fits.
    for (std::size_t total = 0; total < stream.size();) {
        chunks.push_back(1 + random() % 700);
        total += chunks.back();
    }
    ChunkedSource source(stream, chunks);
    wire::FrameReader reader(wire::kMaxFrameSize);
    const Drained got = Drain(reader, source);
    EXPECT_EQ(got.messages, expected);
    EXPECT_EQ(got.end, Result::Closed);
}

// A file that cannot be opened gives an empty result, not an error, so callers have to check for
// that.
Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Inputs that are easy to get wrong, kept as files: each goes through the reader and the
// link's dispatch, which must neither read past a message nor pass on a negative count.
TEST(FrameReader, MalformedInputs) {
    using linktest::SinkCall;
    using Op = SinkCall::Op;
    struct Case {
        const char* file;
        std::size_t frames;
        Result end;
        std::vector<SinkCall> calls;
    };
    // The count of frames is what the reader lets through, the calls are what the dispatch makes
    // of them. In short_display.bin three messages pass the reader but only one reaches the sink.
    const Case cases[] = {
        {"length_zero.bin", 0, Result::Refused, {}},
        {"length_one.bin", 0, Result::Refused, {}},
        {"length_eleven.bin", 0, Result::Refused, {}},
        {"length_563.bin", 0, Result::Refused, {}},
        {"length_600_after_frame.bin", 1, Result::Refused, {{Op::Volume, 7, {}, 0}}},
        {"short_display.bin", 3, Result::Closed, {{Op::DisplayData, 5, {0xAB, 0xAB}, 2}}},
        {"short_audio.bin", 5, Result::Closed, {{Op::Volume, 9, {}, 0}}},
        {"truncated_frame.bin", 0, Result::Closed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes stream =
            ReadFile(std::string(QUIBB_TEST_DATA_DIR) + "/link/malformed/" + c.file);
        // Without this a missing file would pass for an empty stream and the failure would point
        // at the reader.
        ASSERT_FALSE(stream.empty());
        linktest::RecordingSink sink;
        CVelkSocketKeyDisp link(&sink);
        // The first read brings a single byte, so the first length word is split here too. After
        // these 32 bytes the reads are as large as the buffer allows.
        ChunkedSource source(stream, {1, 2, 3, 5, 8, 13});
        wire::FrameReader reader;
        const Drained got = Drain(reader, source);
        for (const Bytes& message : got.messages) {
            // A copy of exactly the message's size, so that ASan sees any read past it.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[message.size()]);
            std::memcpy(exact.get(), message.data(), message.size());
            link.DispatchFrame(exact.get(), static_cast<uint16_t>(message.size()));
        }
        EXPECT_EQ(got.messages.size(), c.frames);
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(sink.Calls(), c.calls);
    }
}

}  // namespace
