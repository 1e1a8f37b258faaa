// The recorder end to end in the process: pictures and sound handed over as the window does,
// read back through FFmpeg, pixel for pixel and sample for sample; its refusals, its limit, a
// queue that overflows and a disk that is full.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "record/DecodedRecording.h"
#include "record/Recorder.h"

namespace {

using record::Clock;
using record::kDisplaySide;
using record::kPictureBytes;
using record_test::Decoded;
using record_test::DecodeRecording;
using namespace std::chrono_literals;

// The handset's formats, as the window hands them over.
const std::vector<record::TrackFormat> kPlayed = {
    {1, 44100, 2}, {2, 8000, 1}, {3, 16000, 1}, {4, 48000, 2}};
const std::vector<record::TrackFormat> kMicrophone = {{2, 8000, 1}, {3, 16000, 1}};

// A picture that uses every bit of every channel, unlike the display's RGB565, and that each
// index makes different: 0x00RRGGBB, rows bottom-up as the framebuffer keeps them.
std::vector<uint8_t> Picture(int index) {
    std::vector<uint8_t> bytes(kPictureBytes);
    for (int row = 0; row < kDisplaySide; ++row) {
        for (int x = 0; x < kDisplaySide; ++x) {
            const int y = kDisplaySide - 1 - row;
            const uint32_t r = (x * 7 + index * 31) & 0xFF;
            const uint32_t g = (y * 5 + index * 17) & 0xFF;
            const uint32_t b = (x ^ y ^ (index * 13)) & 0xFF;
            const uint32_t p = (r << 16) | (g << 8) | b;
            std::memcpy(&bytes[(std::size_t(row) * kDisplaySide + x) * 4], &p, 4);
        }
    }
    return bytes;
}

// The picture as a decoder shows it: rows top-down, each pixel scale x scale.
std::vector<uint32_t> Expected(const std::vector<uint8_t>& picture, int scale) {
    const int side = kDisplaySide * scale;
    std::vector<uint32_t> out(std::size_t(side) * side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const std::size_t row = std::size_t(kDisplaySide - 1 - y / scale);
            uint32_t p;
            std::memcpy(&p, &picture[(row * kDisplaySide + std::size_t(x / scale)) * 4], 4);
            out[std::size_t(y) * side + x] = p;
        }
    }
    return out;
}

std::vector<uint8_t> Pcm(std::size_t values, int seed) {
    std::vector<uint8_t> bytes(values * 2);
    for (std::size_t i = 0; i < values; ++i) {
        // Never 0, so that the block stands out against silence.
        const auto v =
            static_cast<int16_t>((((i * 2654435761u + seed * 40503u) % 60000) - 30000) | 1);
        std::memcpy(&bytes[i * 2], &v, 2);
    }
    return bytes;
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

class PictureSource final : public record::DisplaySource {
  public:
    explicit PictureSource(std::vector<uint8_t> picture) : m_picture(std::move(picture)) {}
    void SendCurrentPicture(record::Recorder& recorder) override {
        recorder.OnDisplayFrame(m_picture.data(), Clock::now());
    }

  private:
    std::vector<uint8_t> m_picture;
};

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("quibb-record-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        m_messages = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(m_messages);
        std::filesystem::remove_all(m_dir);
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    std::string Messages() const {
        std::fflush(m_messages);
        std::rewind(m_messages);
        std::string text;
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_messages)) > 0) {
            text.append(buffer, n);
        }
        return text;
    }
    static void SleepUntil(Clock::time_point t) { std::this_thread::sleep_until(t); }

    std::filesystem::path m_dir;
    std::FILE* m_messages = nullptr;
};

// Frames where the display changed, each at its moment and exact; sound exact on its track at
// its moment and silence around it; the start's clocks in the tags.
TEST_F(RecorderTest, EachContainerHoldsThePicturesAndSoundAsGiven) {
    struct Case {
        const char* name;
        int scale;
        const char* videoCodec;
        const char* audioCodec;
        bool exactSound;
        int64_t tickUs;  // the picture stream's time unit
    };
    const Case cases[] = {
        {"talk.mkv", 1, "ffv1", "flac", true, 1000},
        {"talk.webm", 3, "vp9", "vorbis", false, 1000},
        {"talk.mp4", 2, "h264", "alac", true, 10},
    };
    const std::vector<std::vector<uint8_t>> pictures = {Picture(0), Picture(1), Picture(2),
                                                        Picture(3), Picture(4)};
    const std::vector<uint8_t> played = Pcm(3 * 800, 1);      // 8000 Hz mono, three blocks
    const std::vector<uint8_t> music = Pcm(2 * 1024 * 2, 2);  // 44100 Hz stereo, two blocks
    const std::vector<uint8_t> voice = Pcm(2 * 256, 3);       // microphone 16000 Hz, two

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PictureSource source(pictures[0]);
        record::Recorder recorder("quibb-mini", kPlayed, kMicrophone, &source, m_messages);
        record::RecordOptions options;
        options.scale = c.scale;
        const Clock::time_point traceOrigin = Clock::now() - 2500ms;
        options.traceOrigin = traceOrigin;
        const auto wallBefore = std::chrono::system_clock::now();
        const Clock::time_point before = Clock::now();
        std::string error;
        ASSERT_TRUE(recorder.Start(Path(c.name), options, error)) << error;
        const Clock::time_point t0 = Clock::now();
        EXPECT_TRUE(recorder.IsRecording());

        auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
        // Pictures: a change, the same picture again (no frame), two changes within one
        // millisecond (the second one unit later), and one more.
        struct Shown {
            int picture;
            int ms;
        };
        const Shown shown[] = {{1, 40}, {1, 60}, {2, 100}, {3, 100}, {4, 400}};
        for (const Shown& s : shown) {
            recorder.OnDisplayFrame(pictures[std::size_t(s.picture)].data(), at(s.ms));
        }
        // Sound: a run of three 100 ms blocks at 8000 Hz from 100 ms, a run of two blocks at
        // 44100 Hz from 50 ms, two microphone buffers at 16000 Hz from 150 ms, and a format
        // without a track, which is left out.
        for (int i = 0; i < 3; ++i) {
            recorder.OnPlayed(played.data() + i * 1600, 1600, 8000, 1, at(100 + i * 100));
        }
        recorder.OnPlayed(music.data(), 4096, 44100, 2, at(50));
        recorder.OnPlayed(music.data() + 4096, 4096, 44100, 2, at(73));
        recorder.OnMicrophone(voice.data(), 512, 16000, 1, at(150));
        recorder.OnMicrophone(voice.data() + 512, 512, 16000, 1, at(166));
        recorder.OnPlayed(played.data(), 1600, 22050, 1, at(200));
        SleepUntil(at(700));
        recorder.Stop();
        const Clock::time_point stopped = Clock::now();
        EXPECT_FALSE(recorder.IsRecording());
        recorder.WaitFinished();
        EXPECT_EQ(Messages(), "");

        const Decoded d = DecodeRecording(Path(c.name));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.streams, 7);
        EXPECT_EQ(d.videoCodec, c.videoCodec);
        EXPECT_EQ(d.width, 128 * c.scale);
        EXPECT_EQ(d.height, 128 * c.scale);

        // Frames: the start's picture, then each change.
        const int wantPictures[] = {0, 1, 2, 3, 4};
        const int64_t wantUs[] = {0, 40000, 100000, 100000 + c.tickUs, 400000};
        ASSERT_EQ(d.frames.size(), std::size(wantPictures));
        const int64_t t0Shift =
            std::chrono::duration_cast<std::chrono::microseconds>(t0 - before).count();
        for (std::size_t i = 0; i < d.frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_TRUE(d.frames[i].pixels ==
                        Expected(pictures[std::size_t(wantPictures[i])], c.scale));
            // Each frame at its moment, give or take the container's unit and the time Start
            // took.
            EXPECT_NEAR(double(d.frames[i].timeUs), double(wantUs[i]), double(c.tickUs + t0Shift));
        }

        ASSERT_EQ(d.tracks.size(), 6u);
        const char* titles[] = {
            "played, mode 1: 44100 Hz stereo",  "played, mode 2: 8000 Hz mono",
            "played, mode 3: 16000 Hz mono",    "played, mode 4: 48000 Hz stereo",
            "microphone, mode 2: 8000 Hz mono", "microphone, mode 3: 16000 Hz mono"};
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(d.tracks[i].title, titles[i]);
            EXPECT_EQ(d.tracks[i].codec, c.audioCodec);
            EXPECT_EQ(d.tracks[i].rate, int(i < 4 ? kPlayed[i].rate : kMicrophone[i - 4].rate));
        }
        // Every track as long as the recording, to within a frame of sound.
        const double lengthS = std::chrono::duration<double>(stopped - before).count();
        for (const auto& track : d.tracks) {
            const double seconds = double(track.samples.size()) / track.channels / track.rate;
            EXPECT_NEAR(seconds, lengthS, 0.15) << track.title;
        }

        if (c.exactSound) {
            struct Placed {
                std::size_t track;
                std::vector<int16_t> samples;
                int ms;
            };
            const Placed placed[] = {
                {1, Samples(played), 100}, {0, Samples(music), 50}, {5, Samples(voice), 150}};
            for (const Placed& p : placed) {
                SCOPED_TRACE(d.tracks[p.track].title);
                const std::vector<int16_t>& got = d.tracks[p.track].samples;
                const auto first =
                    std::find_if(got.begin(), got.end(), [](int16_t v) { return v != 0; });
                ASSERT_NE(first, got.end());
                const std::size_t from = std::size_t(first - got.begin());
                const int channels = d.tracks[p.track].channels;
                const double fromMs = double(from / channels) * 1000.0 / d.tracks[p.track].rate;
                EXPECT_NEAR(fromMs, p.ms, 1.0 + double(t0Shift) / 1000.0);
                ASSERT_LE(from + p.samples.size(), got.size());
                EXPECT_TRUE(std::equal(p.samples.begin(), p.samples.end(),
                                       got.begin() + std::ptrdiff_t(from)));
                EXPECT_TRUE(std::all_of(got.begin() + std::ptrdiff_t(from + p.samples.size()),
                                        got.end(), [](int16_t v) { return v == 0; }));
            }
            for (std::size_t silent : {2u, 3u, 4u}) {
                const auto& s = d.tracks[silent].samples;
                EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](int16_t v) { return v == 0; }))
                    << d.tracks[silent].title;
            }
        }

        // The start in both clocks and in trace seconds.
        const auto ns = [](Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
                .count();
        };
        const int64_t monotonic = std::stoll(d.tags.at("QUIBB_START_MONOTONIC_NS"));
        EXPECT_GE(monotonic, ns(before));
        EXPECT_LE(monotonic, ns(t0));
        const int64_t wall = std::stoll(d.tags.at("QUIBB_START_WALL_CLOCK_US"));
        const int64_t wallBeforeUs =
            std::chrono::duration_cast<std::chrono::microseconds>(wallBefore.time_since_epoch())
                .count();
        EXPECT_GE(wall, wallBeforeUs);
        EXPECT_LE(wall, wallBeforeUs + 1000000);
        const double traceSeconds = std::stod(d.tags.at("QUIBB_START_TRACE_SECONDS"));
        EXPECT_NEAR(traceSeconds,
                    std::chrono::duration<double>(
                        Clock::time_point(std::chrono::nanoseconds(monotonic)) - traceOrigin)
                        .count(),
                    2e-6);
        EXPECT_EQ(d.tags.count("creation_time"), 1u);
    }
}

TEST_F(RecorderTest, StartRefusesWhatItCannotRecord) {
    std::filesystem::create_directories(m_dir / "folder.mkv");
    struct Case {
        std::string path;
        int scale;
        double limit;
        const char* says;
    };
    const Case cases[] = {
        {Path("talk.avi"), 1, 0, "must end in .mkv"},
        {Path(".mkv"), 1, 0, "must end in .mkv"},
        {Path("missing/talk.mkv"), 1, 0, "No such file or directory"},
        {Path("folder.mkv"), 1, 0, "cannot write"},
        {Path("talk.mkv"), 0, 0, "scale"},
        {Path("talk.mkv"), 17, 0, "scale"},
        {Path("talk.mkv"), 1, -1, "limit"},
        {Path("talk.mkv"), 1, std::nan(""), "limit"},
    };
    record::Recorder recorder("quibb-mini", kPlayed, kMicrophone, nullptr, m_messages);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.says);
        record::RecordOptions options;
        options.scale = c.scale;
        options.limitSeconds = c.limit;
        std::string error;
        EXPECT_FALSE(recorder.Start(c.path, options, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(recorder.IsRecording());
    }
    EXPECT_FALSE(std::filesystem::exists(Path("talk.mkv")));
    EXPECT_FALSE(std::filesystem::exists(Path("talk.avi")));

    // One at a time.
    std::string error;
    ASSERT_TRUE(recorder.Start(Path("one.mkv"), {}, error)) << error;
    EXPECT_FALSE(recorder.Start(Path("two.mkv"), {}, error));
    EXPECT_NE(error.find("is running"), std::string::npos) << error;
    recorder.Stop();
    recorder.Stop();  // nothing runs: nothing happens
}

// Start and Stop follow each other at once; each file is finished on its own thread.
TEST_F(RecorderTest, RecordingsFollowOneAnotherWithoutWaiting) {
    PictureSource source(Picture(7));
    record::Recorder recorder("quibb-mini", kPlayed, kMicrophone, &source, m_messages);
    std::string error;
    for (const char* name : {"a.mkv", "b.mp4", "c.webm"}) {
        ASSERT_TRUE(recorder.Start(Path(name), {}, error)) << name << ": " << error;
        recorder.OnDisplayFrame(Picture(8).data(), Clock::now());
        recorder.Stop();
    }
    recorder.WaitFinished();
    // The same file again once it is finished.
    ASSERT_TRUE(recorder.Start(Path("a.mkv"), {}, error)) << error;
    recorder.Stop();
    recorder.WaitFinished();
    for (const char* name : {"a.mkv", "b.mp4", "c.webm"}) {
        const Decoded d = DecodeRecording(Path(name));
        ASSERT_TRUE(d.ok) << name;
        ASSERT_GE(d.frames.size(), 1u) << name;
        EXPECT_TRUE(d.frames[0].pixels == Expected(Picture(7), 1)) << name;
    }
    EXPECT_EQ(Messages(), "");
}

// Without a picture at the start, the first one still shows at its own moment, and a picture
// after a pause longer than a fragment keeps its moment too.
TEST_F(RecorderTest, PicturesKeepTheirMomentsAcrossPausesInEveryContainer) {
    for (const char* name : {"late.mkv", "late.webm", "late.mp4"}) {
        SCOPED_TRACE(name);
        record::Recorder recorder("quibb-mini", kPlayed, kMicrophone, nullptr, m_messages);
        std::string error;
        const Clock::time_point before = Clock::now();
        ASSERT_TRUE(recorder.Start(Path(name), {}, error)) << error;
        const Clock::time_point t0 = Clock::now();
        recorder.OnDisplayFrame(Picture(1).data(), t0 + 300ms);
        recorder.OnDisplayFrame(Picture(2).data(), t0 + 1700ms);
        std::this_thread::sleep_until(t0 + 1800ms);
        recorder.Stop();
        recorder.WaitFinished();
        const Decoded d = DecodeRecording(Path(name));
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.frames.size(), 2u);
        const double slackUs =
            1000.0 +
            double(std::chrono::duration_cast<std::chrono::microseconds>(t0 - before).count());
        EXPECT_NEAR(double(d.frames[0].timeUs), 300000.0, slackUs);
        EXPECT_NEAR(double(d.frames[1].timeUs), 1700000.0, slackUs);
        EXPECT_TRUE(d.frames[1].pixels == Expected(Picture(2), 1));
    }
}

TEST_F(RecorderTest, TheLimitEndsTheRecordingWithOneLine) {
    PictureSource source(Picture(0));
    record::Recorder recorder("quibb-mini", kPlayed, kMicrophone, &source, m_messages);
    record::RecordOptions options;
    options.limitSeconds = 0.3;
    std::string error;
    ASSERT_TRUE(recorder.Start(Path("short.mkv"), options, error)) << error;
    const Clock::time_point t0 = Clock::now();
    recorder.OnDisplayFrame(Picture(1).data(), t0 + 100ms);
    recorder.OnDisplayFrame(Picture(2).data(), t0 + 200ms);
    std::this_thread::sleep_until(t0 + 350ms);
    // Past the limit: left out.
    recorder.OnDisplayFrame(Picture(3).data(), Clock::now());
    for (int i = 0; i < 100 && recorder.IsRecording(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(recorder.IsRecording());
    recorder.OnDisplayFrame(Picture(4).data(), Clock::now());
    recorder.WaitFinished();
    EXPECT_EQ(Messages(), "quibb-mini: the recording to \"" + Path("short.mkv") +
                              "\" reached its limit of 0.3 s and ended\n");
    const Decoded d = DecodeRecording(Path("short.mkv"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.frames.size(), 3u);
    for (const auto& track : d.tracks) {
        EXPECT_NEAR(double(track.samples.size()) / track.channels / track.rate, 0.3, 0.01)
            << track.title;
    }
}

// Pictures faster than a large picture can be encoded: the calls never wait, the queue takes
// what it can, and the rest is counted and reported once.
TEST_F(RecorderTest, WhatTheQueueCannotTakeIsCountedAndReportedOnce) {
    record::Recorder recorder("quibb-mini", kPlayed, kMicrophone, nullptr, m_messages);
    record::RecordOptions options;
    options.scale = record::kMaxScale;
    std::string error;
    ASSERT_TRUE(recorder.Start(Path("flood.mkv"), options, error)) << error;
    // Fewer than 256, so that no two pictures are the same.
    constexpr int kPictures = 250;
    for (int i = 0; i < kPictures; ++i) {
        recorder.OnDisplayFrame(Picture(i).data(), Clock::now());
    }
    recorder.Stop();
    recorder.WaitFinished();
    const std::string messages = Messages();
    const std::string head = "quibb-mini: the recording to \"" + Path("flood.mkv") + "\" left out ";
    ASSERT_EQ(messages.rfind(head, 0), 0u) << messages;
    const long left = std::stol(messages.substr(head.size()));
    EXPECT_GT(left, 0);
    EXPECT_NE(messages.find(" pictures and 0 sound blocks: its encoder did not keep up\n"),
              std::string::npos)
        << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1);
    const Decoded d = DecodeRecording(Path("flood.mkv"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(long(d.frames.size()) + left, kPictures);
}

// A file that takes nothing (a full disk): the recording ends with one line, and the calls go
// on costing nothing.
TEST_F(RecorderTest, AFullDiskEndsTheRecordingWithOneLine) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::filesystem::create_symlink("/dev/full", m_dir / "full.mkv");
    PictureSource source(Picture(0));
    record::Recorder recorder("quibb-mini", kPlayed, kMicrophone, &source, m_messages);
    std::string error;
    ASSERT_TRUE(recorder.Start(Path("full.mkv"), {}, error)) << error;
    for (int i = 0; i < 200 && recorder.IsRecording(); ++i) {
        recorder.OnDisplayFrame(Picture(i).data(), Clock::now());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(recorder.IsRecording());
    recorder.OnPlayed(Pcm(100, 1).data(), 200, 8000, 1, Clock::now());
    recorder.Stop();
    recorder.WaitFinished();
    const std::string messages = Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
    EXPECT_NE(messages.find("No space left on device"), std::string::npos) << messages;
    // A new recording elsewhere works as before.
    ASSERT_TRUE(recorder.Start(Path("next.mkv"), {}, error)) << error;
    recorder.Stop();
}

}  // namespace
