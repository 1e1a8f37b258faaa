// quibb-gateway --replay: the schedule drawn from a capture (which frames, which connection, when
// at each speed, where a refused length word ends it), the files it refuses, its options, and
// the replay itself over a loopback connection.
//
// Captures are made by the handset's own CaptureWriter and read back by the CaptureReader, so
// segments, handshakes and time stamps are those of a real file. Addresses: 127.28.0.0/16.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "capture/Capture.h"
#include "capture/CaptureReader.h"
#include "link/WireFormat.h"
#include "platform/Socket.h"
#include "tools/gateway/Options.h"
#include "tools/gateway/Replay.h"

namespace {

using Bytes = std::vector<uint8_t>;
using capture::Direction;
using gateway::ReplaySchedule;
using gateway::ScheduleResult;

// In microseconds, like all capture times. Being far from zero, it would show up in any due time
// from which it was not subtracted.
constexpr uint64_t kT0 = 1700000000000000ull;
const uint32_t kHandset = platform::IPv4Address(127, 0, 0, 1);
const uint32_t kGateway = platform::IPv4Address(127, 0, 0, 2);

// Builds a whole frame with its length word. The value serves as the sequence number too, so
// Lines(40) is reported with seq=40 and value=40. The body is filler; only its size matters.
Bytes GatewayFrame(uint8_t kind, uint8_t subKind, uint16_t value, std::size_t bodySize = 0) {
    Bytes frame(wire::kLengthWordSize + wire::kHeaderSize + bodySize, 0x5A);
    wire::PutU16(frame.data(), static_cast<uint16_t>(frame.size()));
    wire::PutHeader(frame.data() + wire::kLengthWordSize, {value, 0, kind, subKind, value, 0});
    return frame;
}
Bytes Notice() {
    return GatewayFrame(wire::kKindConnect, 0, 0);
}
// 2 bytes of length, 16 of header and 256 of body make 274, the length that the report test
// expects.
Bytes Lines(uint8_t line) {
    return GatewayFrame(wire::kKindDisplay, wire::kSubDisplayLines, line, 256);
}
// Both iterators must point into the same bytes, so this relies on ConnectRequest handing out one
// lasting object and not a new copy per call.
Bytes Connect() {
    return Bytes(wire::ConnectRequest().begin(), wire::ConnectRequest().end());
}
// The sequence number is fixed at 2, which is what the tests look for in the replay's report.
Bytes Key(uint16_t mask) {
    const wire::KeyMessageFrame frame = wire::BuildKeyMessage(2, mask, 0);
    return Bytes(frame.begin(), frame.end());
}
Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class MemorySink : public capture::ICaptureSink {
  public:
    // Blocks are appended in the order written and the write always succeeds, so file ends up as
    // the complete capture.
    bool WriteBlock(const uint8_t* data, std::size_t size) override {
        file.insert(file.end(), data, data + size);
        return true;
    }
    Bytes file;
};

// Uses EXPECT because the ASSERT macros cannot stand in a function that returns a value. After a
// failed read the test goes on with whatever contents holds.
capture::CaptureContents ContentsOf(const Bytes& file) {
    capture::CaptureContents contents;
    EXPECT_EQ(capture::ReadCapture(file.data(), file.size(), contents), capture::ReadResult::Read);
    return contents;
}

// A made-up conversation, written as a capture file. Times are milliseconds after kT0.
class Conversation {
  public:
    Conversation() : m_writer(m_sink, kHandset, 40000, kGateway, kGatewayPort) {}

    // Each connection gets a new handset port, 40001 for the first, so that the reader can tell
    // the connections apart.
    Conversation& Open(uint64_t ms) {
        m_writer.SetEndpoints({kHandset, ++m_port}, {kGateway, kGatewayPort});
        m_writer.OnConnected(Us(ms));
        return *this;
    }
    // The capture is written from the handset's side, so its own bytes are Sent and the gateway's
    // are Received.
    Conversation& Handset(uint64_t ms, const Bytes& bytes) {
        m_writer.OnBytes(Direction::Sent, bytes.data(), bytes.size(), Us(ms));
        return *this;
    }
    Conversation& Gateway(uint64_t ms, const Bytes& bytes) {
        m_writer.OnBytes(Direction::Received, bytes.data(), bytes.size(), Us(ms));
        return *this;
    }
    // The close is recorded in the gateway's direction, as if the gateway had ended the
    // connection.
    Conversation& Close(uint64_t ms) {
        m_writer.OnClosed(Us(ms), Direction::Received);
        return *this;
    }
    // The reference lasts only as long as the Conversation; Session and ThreeConnections return a
    // copy.
    const Bytes& File() const { return m_sink.file; }
    capture::CaptureContents Contents() const { return ContentsOf(File()); }

  private:
    // Turns a test's milliseconds into capture time: 10 becomes kT0 + 10000.
    static uint64_t Us(uint64_t ms) { return kT0 + ms * 1000; }

    // Declared before m_writer, which is constructed with it; members are constructed in the order
    // of their declaration.
    MemorySink m_sink;
    capture::CaptureWriter m_writer;
    uint16_t m_port = 40000;
};

std::vector<Bytes> FramesOf(const ReplaySchedule& schedule) {
    std::vector<Bytes> frames;
    for (const gateway::ReplayFrame& frame : schedule.frames) {
        frames.push_back(frame.bytes);
    }
    return frames;
}

// ConnectRequest at 10 ms; the gateway answers in the same millisecond, draws, and after a key of
// the handset's draws again, once two frames in one segment and once one frame in two.
Bytes Session() {
    Conversation c;
    const Bytes split = Lines(40);
    c.Open(0)
        .Handset(10, Connect())
        .Gateway(10, Notice())
        .Gateway(30, Lines(16))
        .Handset(500, Key(0x0020))
        .Gateway(1010, Join(Lines(18), Lines(20)))
        .Handset(1100, Key(0))
        .Gateway(2000, Bytes(split.begin(), split.begin() + 100))
        .Gateway(3010, Bytes(split.begin() + 100, split.end()))
        .Close(4000);
    return c.File();
}

struct SpeedCase {
    double speed;
    std::vector<uint64_t> dueUs;
};

TEST(ReplaySchedule, DueTimesAreTheCapturedDistancesFromTheConnectRequestOverTheSpeed) {
    const capture::CaptureContents contents = ContentsOf(Session());
    const std::vector<uint64_t> captured = {0, 20000, 1000000, 1000000, 3000000};
    // Each due time is the captured distance divided by the speed, rounded to the nearest
    // microsecond: 20000 / 3 gives 6667 and 1000000 / 3 gives 333333. Speed 0 means no waiting, so
    // every frame is due at once.
    const SpeedCase cases[] = {
        {1, captured},
        {2, {0, 10000, 500000, 500000, 1500000}},
        {0.5, {0, 40000, 2000000, 2000000, 6000000}},
        {0.01, {0, 2000000, 100000000, 100000000, 300000000}},
        {1000, {0, 20, 1000, 1000, 3000}},
        {3, {0, 6667, 333333, 333333, 1000000}},
        {0, {0, 0, 0, 0, 0}},
    };
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed));
        ReplaySchedule schedule;
        ASSERT_EQ(gateway::BuildReplaySchedule(contents, std::nullopt, c.speed, schedule),
                  ScheduleResult::Built);
        EXPECT_TRUE(schedule.fromConnectRequest);
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(schedule.frames.size(), c.dueUs.size());
        for (std::size_t i = 0; i < c.dueUs.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(schedule.frames[i].dueUs, c.dueUs[i]);
            // capturedUs keeps the unscaled distance at every speed, so it can be compared with
            // the same list in each case.
            EXPECT_EQ(schedule.frames[i].capturedUs, captured[i]);
            EXPECT_FALSE(schedule.frames[i].refused);
        }
    }
}

TEST(ReplaySchedule, HoldsTheGatewaysWholeFramesOnlyInTheirOrder) {
    ReplaySchedule schedule;
    ASSERT_EQ(gateway::BuildReplaySchedule(ContentsOf(Session()), std::nullopt, 1, schedule),
              ScheduleResult::Built);
    // No ConnectRequest and no key of the handset's; the segment with two frames gives two, the
    // two segments of one frame give one.
    EXPECT_EQ(FramesOf(schedule),
              (std::vector<Bytes>{Notice(), Lines(16), Lines(18), Lines(20), Lines(40)}));
    EXPECT_EQ(schedule.connection, 0u);
    EXPECT_EQ(schedule.connections, 1u);
    // Zero means that no bytes of the gateway's were left over without forming a whole frame.
    EXPECT_EQ(schedule.unframedSkipped, 0u);
}

TEST(ReplaySchedule, DueTimesNeverRunBackwards) {
    // Out of order in the file: the reader hands the later segment's frame out first.
    Conversation c;
    // Taken singly, the frames lie 490 and 190 ms after the request. The second must still not be
    // due before the first, as the frames go out in their order on the stream.
    c.Open(0).Handset(10, Connect()).Gateway(500, Lines(16)).Gateway(200, Lines(18));
    ReplaySchedule schedule;
    ASSERT_EQ(gateway::BuildReplaySchedule(c.Contents(), std::nullopt, 1, schedule),
              ScheduleResult::Built);
    ASSERT_EQ(schedule.frames.size(), 2u);
    EXPECT_LE(schedule.frames[0].dueUs, schedule.frames[1].dueUs);
}

// Three connections: the first and second with frames, the third with the handset's alone.
Bytes ThreeConnections() {
    Conversation c;
    // The connections are separate conversations with their own ConnectRequest, at 10, 5010 and
    // 9010 ms, and the cases below measure from these.
    c.Open(0).Handset(10, Connect()).Gateway(20, Notice()).Gateway(30, Lines(16)).Close(40);
    c.Open(5000).Handset(5010, Connect()).Gateway(5110, Lines(18)).Close(6000);
    c.Open(9000).Handset(9010, Connect()).Close(9100);
    return c.File();
}

struct ConnectionCase {
    const char* name;
    // Counts from 0; without a value the first connection is played.
    std::optional<uint32_t> requested;
    ScheduleResult result;
    // The connection that the schedule names, filled in even when nothing could be built from it.
    uint32_t connection;
    std::vector<Bytes> frames;
    uint64_t firstDueUs;
};

TEST(ReplaySchedule, PlaysTheFirstConnectionOrTheOneAskedFor) {
    const capture::CaptureContents contents = ContentsOf(ThreeConnections());
    // The first due times are 20 - 10 = 10 ms for connection 0 and 5110 - 5010 = 100 ms for
    // connection 1. Connection 2 exists but has nothing to play, which is a different result from
    // asking for connection 3.
    const ConnectionCase cases[] = {
        {"the first by default",
         std::nullopt,
         ScheduleResult::Built,
         0,
         {Notice(), Lines(16)},
         10000},
        {"the first by number", 0u, ScheduleResult::Built, 0, {Notice(), Lines(16)}, 10000},
        // Its times count from its own ConnectRequest, not from the file's first packet.
        {"the second", 1u, ScheduleResult::Built, 1, {Lines(18)}, 100000},
        {"one without gateway frames", 2u, ScheduleResult::NoGatewayFrame, 2, {}, 0},
        {"one past the last", 3u, ScheduleResult::NoSuchConnection, 3, {}, 0},
    };
    for (const ConnectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReplaySchedule schedule;
        EXPECT_EQ(gateway::BuildReplaySchedule(contents, c.requested, 1, schedule), c.result);
        // The count is filled in on failure too, so a message can say how many connections there
        // are.
        EXPECT_EQ(schedule.connections, 3u);
        EXPECT_EQ(schedule.connection, c.connection);
        EXPECT_EQ(FramesOf(schedule), c.frames);
        if (!c.frames.empty()) {
            EXPECT_EQ(schedule.frames[0].dueUs, c.firstDueUs);
        }
    }
}

TEST(ReplaySchedule, ARefusedLengthWordIsTheLastFrame) {
    Bytes refused = Lines(30);
    // Only the length word changes: the frame still has 274 bytes but claims 563, which the
    // handset refuses.
    wire::PutU16(refused.data(), 563);
    Conversation c;
    c.Open(0)
        .Handset(10, Connect())
        .Gateway(20, Lines(16))
        .Gateway(30, refused)
        .Gateway(40, Lines(18))
        .Close(50);
    ReplaySchedule schedule;
    ASSERT_EQ(gateway::BuildReplaySchedule(c.Contents(), std::nullopt, 1, schedule),
              ScheduleResult::Built);
    ASSERT_EQ(schedule.frames.size(), 2u);
    EXPECT_EQ(schedule.frames[0].bytes, Lines(16));
    EXPECT_FALSE(schedule.frames[0].refused);
    // The refused word goes out as captured, with the bytes of its segment, so that the handset
    // meets what it met then; what the gateway sent after it was never read.
    EXPECT_EQ(schedule.frames[1].bytes, refused);
    EXPECT_TRUE(schedule.frames[1].refused);
    EXPECT_EQ(schedule.frames[1].dueUs, 20000u);
}

TEST(ReplaySchedule, ACaptureBegunAfterTheConnectRequestCountsFromTheFirstFrame) {
    // Bytes before any OnConnected continue a connection opened out of sight.
    Conversation c;
    // There is no Open and no ConnectRequest here, so the frame at 100 ms becomes time 0 and the
    // one at 400 is due after 300 ms. The handset's key at 150 ms plays no part in it.
    c.Gateway(100, Lines(16)).Handset(150, Key(0x0002)).Gateway(400, Lines(18));
    ReplaySchedule schedule;
    ASSERT_EQ(gateway::BuildReplaySchedule(c.Contents(), std::nullopt, 1, schedule),
              ScheduleResult::Built);
    EXPECT_FALSE(schedule.fromConnectRequest);
    ASSERT_EQ(schedule.frames.size(), 2u);
    EXPECT_EQ(schedule.frames[0].dueUs, 0u);
    EXPECT_EQ(schedule.frames[1].dueUs, 300000u);
}

TEST(ReplaySchedule, AFrameCutByTheCapturesEndIsNotSent) {
    const Bytes line = Lines(16);
    Conversation c;
    // The last segment holds 40 of the 274 bytes of its frame, and nothing follows to complete it.
    c.Open(0)
        .Handset(10, Connect())
        .Gateway(20, Notice())
        .Gateway(30, Bytes(line.begin(), line.begin() + 40));
    ReplaySchedule schedule;
    ASSERT_EQ(gateway::BuildReplaySchedule(c.Contents(), std::nullopt, 1, schedule),
              ScheduleResult::Built);
    EXPECT_EQ(FramesOf(schedule), std::vector<Bytes>{Notice()});
    // Counts the unfinished piece as one, not by its 40 bytes.
    EXPECT_EQ(schedule.unframedSkipped, 1u);
}

TEST(ReplaySchedule, ACaptureWithoutConnectionsHasNoSchedule) {
    ReplaySchedule schedule;
    // A Conversation without events still writes a valid capture, which ContentsOf reads without
    // error; it just holds no connection.
    EXPECT_EQ(gateway::BuildReplaySchedule(Conversation().Contents(), std::nullopt, 1, schedule),
              ScheduleResult::NoConnection);
}

// Files in a directory of the test's own.
class ReplayFiles : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be writable and cannot be a
        // string literal.
        char pattern[] = "/tmp/quibb-replay-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // rmdir removes only empty directories, so the files go first, then sub, then the
        // directory itself. Where a test made no sub, its rmdir just fails without effect.
        for (const std::string& path : m_files) {
            std::remove(path.c_str());
        }
        rmdir((m_dir + "/sub").c_str());
        rmdir(m_dir.c_str());
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = m_dir + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before its path is handed out.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // TearDown deletes just the files listed here, so a test should create its files through
        // Write.
        m_files.push_back(path);
        return path;
    }

    std::string m_dir;
    std::vector<std::string> m_files;
};

struct FileCase {
    const char* name;
    std::string path;
    gateway::LoadResult result;
    // A part of the message that must appear in it; a file that loads gets a message too.
    const char* says;
};

TEST_F(ReplayFiles, RefusesWhatIsNoCaptureAndSaysWhatAnotherHolds) {
    const Bytes session = Session();
    const std::string text = "FoundQuibbBoxes=127.0.0.1\n";
    // Made before the table so that the directory case meets a real directory, not a missing path.
    ASSERT_EQ(mkdir((m_dir + "/sub").c_str(), 0700), 0);
    // The 5 frames over 3.000 s are those of Session, whose last frame is 3000000 us after the
    // ConnectRequest. Dropping the last 30 bytes leaves a capture that still loads, with a note
    // that it was cut short.
    const FileCase cases[] = {
        {"a capture", Write("good.pcapng", session), gateway::LoadResult::Loaded,
         "connection 0 of 1, 5 frames of the gateway's over 3.000 s"},
        {"a capture cut inside a block",
         Write("cut.pcapng", Bytes(session.begin(), session.end() - 30)),
         gateway::LoadResult::Loaded, "cut short"},
        {"text", Write("conf.pcapng", Bytes(text.begin(), text.end())),
         gateway::LoadResult::NotACapture, "not a capture file"},
        {"an empty file", Write("empty.pcapng", {}), gateway::LoadResult::NotACapture,
         "not a capture file"},
        {"a capture of nothing", Write("none.pcapng", Conversation().File()),
         gateway::LoadResult::NoSchedule, "no connection on TCP port 2502"},
        {"a directory", m_dir + "/sub", gateway::LoadResult::Unreadable, "cannot be read"},
        {"a missing file", m_dir + "/missing.pcapng", gateway::LoadResult::Unreadable,
         "cannot be read"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        gateway::Options options;
        options.replayPath = c.path;
        ReplaySchedule schedule;
        std::string message;
        EXPECT_EQ(gateway::LoadReplay(options, schedule, message), c.result);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        // Success or failure, the message names the file it is about.
        EXPECT_NE(message.find(c.path), std::string::npos) << message;
    }
}

// A file damaged before its first packet is not taken for a capture of nothing: the message
// says where it is damaged and how. A good file that holds no connection still says so.
TEST_F(ReplayFiles, SaysWhereADamagedFileIsDamaged) {
    const Bytes session = Session();
    const auto withFirstLength = [&](uint32_t length) {
        Bytes file = session;
        for (std::size_t i = 0; i < 4; ++i) {
            file[4 + i] = static_cast<uint8_t>(length >> (8 * i));
        }
        return file;
    };
    const uint32_t sectionSize = session[4] | (session[5] << 8);
    const FileCase cases[] = {
        {"a first block of 13 bytes", Write("13.pcapng", withFirstLength(13)),
         gateway::LoadResult::NoSchedule,
         "the file is damaged at byte 0 (a section header with a length of 13, not a multiple "
         "of 4)"},
        {"a first block of 0 bytes", Write("0.pcapng", withFirstLength(0)),
         gateway::LoadResult::NoSchedule, "the file is damaged at byte 0 (a section header"},
        {"a first block of 2^32 - 1 bytes", Write("ffffffff.pcapng", withFirstLength(0xFFFFFFFF)),
         gateway::LoadResult::NoSchedule, "the file is damaged at byte 0 (a section header"},
        {"a first block of 2^31 bytes", Write("80000000.pcapng", withFirstLength(0x80000000u)),
         gateway::LoadResult::NoSchedule,
         "the file is damaged at byte 0 (a section header of 2147483648 bytes, of which the "
         "file holds only"},
        {"a section header cut short",
         Write("cut-header.pcapng", Bytes(session.begin(), session.begin() + sectionSize - 8)),
         gateway::LoadResult::NoSchedule, "the file is damaged at byte 0 (a section header of"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        gateway::Options options;
        options.replayPath = c.path;
        ReplaySchedule schedule;
        std::string message;
        EXPECT_EQ(gateway::LoadReplay(options, schedule, message), c.result);
        EXPECT_EQ(message.rfind(c.path + ": " + c.says, 0), 0u) << message;
        EXPECT_EQ(message.find("holds no connection"), std::string::npos) << message;
    }
}

struct OptionCase {
    std::vector<std::string> args;
    const char* error;  // a part of the message, or "" when the line is good
    // In a good row 0 stands for no waiting, written as "max" or "0" on the command line; in a
    // refused row it is only a placeholder.
    double speed;
    std::optional<uint32_t> connection;
    bool hold;
};

TEST(ReplayOptions, ParseOrSayWhy) {
    // A speed is 0, max, or a plain decimal number from 0.01 to 1000, so signs, exponents, nan and
    // a lone point are refused. Options that only shape a replay are refused without --replay, and
    // --silent is refused with it.
    const OptionCase cases[] = {
        {{"--replay", "a.pcapng"}, "", 1, std::nullopt, false},
        {{"--replay", "a.pcapng", "--speed", "2.5", "--connection", "3", "--hold"},
         "",
         2.5,
         3u,
         true},
        {{"--speed", "max", "--replay", "a.pcapng"}, "", 0, std::nullopt, false},
        {{"--replay", "a.pcapng", "--speed", "0"}, "", 0, std::nullopt, false},
        {{"--replay", "a.pcapng", "--speed", "0.01"}, "", 0.01, std::nullopt, false},
        {{"--replay", "a.pcapng", "--speed", "1000"}, "", 1000, std::nullopt, false},
        {{"--replay", "a.pcapng", "--trace", "--listen", "127.28.0.1"}, "", 1, std::nullopt, false},
        {{"--replay"}, "--replay needs a value", 0, std::nullopt, false},
        {{"--replay", ""}, "needs a file name", 0, std::nullopt, false},
        {{"--replay", "a", "--speed"}, "--speed needs a value", 0, std::nullopt, false},
        {{"--replay", "a", "--speed", "1001"}, "not a speed", 0, std::nullopt, false},
        {{"--replay", "a", "--speed", "0.001"}, "not a speed", 0, std::nullopt, false},
        {{"--replay", "a", "--speed", "-2"}, "not a speed", 0, std::nullopt, false},
        {{"--replay", "a", "--speed", "1e2"}, "not a speed", 0, std::nullopt, false},
        {{"--replay", "a", "--speed", "nan"}, "not a speed", 0, std::nullopt, false},
        {{"--replay", "a", "--speed", "."}, "not a speed", 0, std::nullopt, false},
        {{"--replay", "a", "--connection", "-1"}, "not a connection", 0, std::nullopt, false},
        {{"--replay", "a", "--connection", "x"}, "not a connection", 0, std::nullopt, false},
        {{"--replay", "a", "--silent"}, "--silent has no effect", 0, std::nullopt, false},
        {{"--speed", "2"}, "--speed needs --replay", 0, std::nullopt, false},
        {{"--connection", "1"}, "--connection needs --replay", 0, std::nullopt, false},
        {{"--hold"}, "--hold needs --replay", 0, std::nullopt, false},
    };
    for (const OptionCase& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        const gateway::ParsedOptions parsed = gateway::ParseOptions(c.args);
        if (*c.error != 0) {
            EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
            continue;
        }
        EXPECT_EQ(parsed.error, "");
        // An exact comparison of doubles: the parser must yield the same value as the literal,
        // even for 0.01.
        EXPECT_EQ(parsed.options.replaySpeed, c.speed);
        EXPECT_EQ(parsed.options.replayConnection, c.connection);
        EXPECT_EQ(parsed.options.replayHold, c.hold);
    }
}

// The replay on its own thread at 127.28.<c>.1, with a report the test can read.
class RunningReplay {
  public:
    // Listening starts here and not on the thread, so a test can connect as soon as the
    // constructor returns. Each test passes its own c and so listens on an address of its own,
    // which keeps tests from competing for the one port.
    RunningReplay(uint8_t c, ReplaySchedule schedule, bool hold) : m_report(std::tmpfile()) {
        gateway::Options options;
        options.address = platform::IPv4Address(127, 28, c, 1);
        options.port = kGatewayPort;
        options.replayHold = hold;
        options.trace = true;
        // The schedule moved here is the constructor's own copy; the test keeps its schedule to
        // compute the bytes it expects.
        m_replay = std::make_unique<gateway::Replay>(options, std::move(schedule), m_report);
        std::string error;
        m_listening = m_replay->Listen(error);
        if (m_listening) {
            // The thread starts in the constructor's body, after all members are initialised, so
            // it can write m_outcome although that member is declared after m_thread.
            m_thread = std::thread([this] { m_outcome = m_replay->Run(); });
        }
        m_address = options.address;
    }
    ~RunningReplay() {
        // The order matters: Stop makes Run return so that Join can finish, and the report is
        // closed only when no thread writes to it any more.
        m_replay->Stop();
        Join();
        std::fclose(m_report);
    }
    bool Listening() const { return m_listening; }
    uint32_t Address() const { return m_address; }
    gateway::ReplayOutcome Outcome() {
        // Joining first makes the read of m_outcome free of a race with the thread that sets it.
        // It does not call Stop, so it waits until the replay ends by itself.
        Join();
        return m_outcome;
    }
    // Polls, since the replay's thread writes the report as things happen.
    bool WaitForReport(const std::string& text) {
        // Up to 500 looks with 10 ms between them, so a text that never comes costs about 5 s.
        for (int i = 0; i < 500; ++i) {
            if (Report().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string Report() {
        std::fflush(m_report);
        std::rewind(m_report);
        std::string text;
        char buffer[256];
        // A line longer than the buffer arrives in several pieces, which the appending puts
        // together again.
        while (std::fgets(buffer, sizeof buffer, m_report) != nullptr) {
            text += buffer;
        }
        return text;
    }

  private:
    void Join() {
        // Outcome and the destructor both come here, and joining a thread twice throws. The check
        // also covers a replay that never listened and so has no thread.
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    std::FILE* m_report;
    std::unique_ptr<gateway::Replay> m_replay;
    bool m_listening = false;
    uint32_t m_address = 0;
    std::thread m_thread;
    // The value reported when Run was never started because listening failed.
    gateway::ReplayOutcome m_outcome = gateway::ReplayOutcome::Stopped;
};

std::shared_ptr<platform::TcpSocket> ConnectTo(uint32_t address) {
    auto socket = platform::TcpSocket::Create();
    // Connect returns 0 on success. On failure the caller gets null, which the tests check before
    // using the socket.
    if (socket && socket->Connect(address, kGatewayPort, 5000) != 0) {
        socket.reset();
    }
    return socket;
}

// Reads until count bytes came or the stream ended; end tells which.
Bytes ReadBytes(platform::TcpSocket& socket, std::size_t count, bool& end) {
    Bytes got;
    end = false;
    while (got.size() < count) {
        // Silence for 5 s also stops the reading but leaves end false, so a test can tell a
        // stalled stream from a closed one.
        if (!socket.WaitReadable(5000)) {
            break;
        }
        uint8_t buffer[4096];
        // Takes what is there, up to 4096 bytes, so the result can be longer than count when more
        // has already arrived.
        const int32_t n = socket.Receive(buffer, sizeof buffer);
        if (n <= 0) {
            end = true;
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

Bytes Concatenated(const ReplaySchedule& schedule) {
    Bytes all;
    for (const gateway::ReplayFrame& frame : schedule.frames) {
        all = Join(std::move(all), frame.bytes);
    }
    return all;
}

ReplaySchedule SessionAt(double speed) {
    // At speed 0 all frames are due at once, and the tests that use it need not wait for the
    // captured 3 s.
    ReplaySchedule schedule;
    EXPECT_EQ(gateway::BuildReplaySchedule(ContentsOf(Session()), std::nullopt, speed, schedule),
              ScheduleResult::Built);
    return schedule;
}

TEST(Replay, SendsEveryFrameAfterTheConnectRequestReportsTheHandsetAndCloses) {
    const ReplaySchedule schedule = SessionAt(0);
    const Bytes expected = Concatenated(schedule);
    RunningReplay replay(1, schedule, false);
    ASSERT_TRUE(replay.Listening());

    // One that leaves without asking is forgotten; the next gets the replay.
    ConnectTo(replay.Address()).reset();
    // Waiting for this line makes sure that the first connection is over before the second one
    // begins.
    ASSERT_TRUE(replay.WaitForReport("the handset left before its ConnectRequest"));
    auto handset = ConnectTo(replay.Address());
    ASSERT_TRUE(handset);
    // Nothing comes before the ConnectRequest.
    EXPECT_FALSE(handset->WaitReadable(200));
    // The key goes out in the same write as the request, so the replay has to cut two messages
    // from one piece and report both.
    const Bytes request = Join(Connect(), Key(0x0020));
    ASSERT_TRUE(handset->SendAll(request.data(), request.size()));
    bool end = false;
    // Asks for one byte more than is expected, so the reading goes on until the stream ends. With
    // the exact count it would stop early and end would stay false.
    EXPECT_EQ(ReadBytes(*handset, expected.size() + 1, end), expected);
    EXPECT_TRUE(end) << "the replay closes after the last frame";
    EXPECT_EQ(replay.Outcome(), gateway::ReplayOutcome::Done);

    const std::string report = replay.Report();
    EXPECT_NE(report.find("hs>gw c/0 ConnectRequest seq=0 value=1 len=44"), std::string::npos)
        << report;
    EXPECT_NE(report.find("hs>gw k/0 KeyMessage seq=2 value=0x0020 len=18"), std::string::npos)
        << report;
    // 274 bytes less 2 of length and 12 before the pixels leave 260, which is 130 pixels of two
    // bytes.
    EXPECT_NE(report.find("gw>hs d/f DisplayLines seq=40 value=40 len=274 line=40 pixels=130"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("all 5 frames sent"), std::string::npos) << report;
}

TEST(Replay, HoldsTheConnectionUntilTheHandsetLeaves) {
    const ReplaySchedule schedule = SessionAt(0);
    const Bytes expected = Concatenated(schedule);
    RunningReplay replay(2, schedule, true);
    ASSERT_TRUE(replay.Listening());
    auto handset = ConnectTo(replay.Address());
    ASSERT_TRUE(handset);
    ASSERT_TRUE(handset->SendAll(Connect().data(), Connect().size()));
    bool end = false;
    // The exact count this time: the connection stays open, so a further byte would cost the full
    // wait of ReadBytes.
    EXPECT_EQ(ReadBytes(*handset, expected.size(), end), expected);
    // Well past the close of a replay without --hold.
    EXPECT_FALSE(handset->WaitReadable(static_cast<int32_t>(gateway::kReplayDrainMs) + 300));
    // Sent after the last frame, so finding it in the report shows that a held replay goes on
    // reading the handset.
    const Bytes key = Key(0x0100);
    ASSERT_TRUE(handset->SendAll(key.data(), key.size()));
    // The handset's leaving is what ends a held replay; without it Outcome would wait for ever.
    handset->Shutdown();
    handset.reset();
    // Leaving after the last frame counts as Done; the next test shows the other result when
    // frames are still to come.
    EXPECT_EQ(replay.Outcome(), gateway::ReplayOutcome::Done);
    const std::string report = replay.Report();
    EXPECT_NE(report.find("KeyMessage seq=2 value=0x0100"), std::string::npos) << report;
    EXPECT_NE(report.find("the handset closed the connection"), std::string::npos) << report;
}

TEST(Replay, AHandsetThatLeavesEarlyIsReported) {
    // At a hundredth of the captured pace the second frame is 2 s away; the handset does not
    // wait for it.
    const ReplaySchedule schedule = SessionAt(0.01);
    RunningReplay replay(3, schedule, false);
    ASSERT_TRUE(replay.Listening());
    auto handset = ConnectTo(replay.Address());
    ASSERT_TRUE(handset);
    ASSERT_TRUE(handset->SendAll(Connect().data(), Connect().size()));
    bool end = false;
    // The notice is due at time 0 and comes at once. The next frame follows 20 ms / 0.01 = 2 s
    // later, so nothing else is mixed into this read.
    EXPECT_EQ(ReadBytes(*handset, Notice().size(), end), Notice());
    handset->Shutdown();
    handset.reset();
    // Outcome returns as soon as the replay notices the loss; it need not wait out the 300 s to
    // the last frame at this speed.
    EXPECT_EQ(replay.Outcome(), gateway::ReplayOutcome::HandsetLeft);
    EXPECT_NE(replay.Report().find("the handset left after 1 of 5 frames"), std::string::npos)
        << replay.Report();
}

}  // namespace
