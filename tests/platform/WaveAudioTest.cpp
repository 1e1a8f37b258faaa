#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/framework/Audio.h"
#include "platform/framework/Wnd.h"
#include "platform/null/FakeAudio.h"
#include "platform/null/NullPlatform.h"
#include "support/NoticeWindow.h"

namespace {

constexpr uint32_t kFullVolume = 0xFFFFFFFF;
const DialogTemplate kTemplate{20, 20, {}};

const WAVEFORMATEX kStereo = Pcm16Format(2, 44100);
const WAVEFORMATEX kMono = Pcm16Format(1, 8000);

// Bytes first, first + 1, ... so every position of a stream is recognisable.
std::vector<uint8_t> Ramp(std::size_t count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<uint8_t> Samples(std::initializer_list<int16_t> samples) {
    std::vector<uint8_t> bytes;
    for (int16_t s : samples) {
        bytes.push_back(static_cast<uint8_t>(s & 0xFF));
        bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF));
    }
    return bytes;
}

// A caller-owned buffer and its header. Neither moves, as the device holds the address.
struct Buffer {
    explicit Buffer(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
        header.lpData = data.data();
        header.dwBufferLength = static_cast<uint32_t>(data.size());
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    uint32_t Flags() const { return header.dwFlags.load(); }

    std::vector<uint8_t> data;
    WAVEHDR header;
};

using testsupport::Notice;
using testsupport::NoticeWindow;

class WaveAudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetCurrentPlatform(&m_platform);
        platform::SetCurrentAudioDriver(&m_driver);
        ASSERT_TRUE(m_window.CreateIndirect());
        // The default level is process-wide.
        waveOutSetVolume(nullptr, kFullVolume);
    }
    void TearDown() override {
        // Leaves no stream behind when a test stopped half-way.
        for (WaveOutDevice* device : m_outputs) {
            waveOutReset(device);
            waveOutClose(device);
        }
        for (WaveInDevice* device : m_inputs) {
            waveInReset(device);
            waveInClose(device);
        }
        waveOutSetVolume(nullptr, kFullVolume);
        m_window.DestroyWindow();
        platform::SetCurrentAudioDriver(nullptr);
        platform::SetCurrentPlatform(nullptr);
    }

    WaveOutDevice* OpenOutput(const WAVEFORMATEX& format = kStereo) {
        WaveOutDevice* device = nullptr;
        EXPECT_EQ(waveOutOpen(&device, format, &m_window), MMSYSERR_NOERROR);
        m_outputs.push_back(device);
        return device;
    }
    WaveInDevice* OpenInput(const WAVEFORMATEX& format = kMono) {
        WaveInDevice* device = nullptr;
        EXPECT_EQ(waveInOpen(&device, format, &m_window), MMSYSERR_NOERROR);
        m_inputs.push_back(device);
        return device;
    }
    Buffer& NewBuffer(std::vector<uint8_t> bytes) {
        return m_buffers.emplace_back(std::move(bytes));
    }
    Buffer& Write(WaveOutDevice* device, std::vector<uint8_t> bytes) {
        Buffer& buffer = NewBuffer(std::move(bytes));
        EXPECT_EQ(waveOutPrepareHeader(device, &buffer.header), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutWrite(device, &buffer.header), MMSYSERR_NOERROR);
        return buffer;
    }
    Buffer& Add(WaveInDevice* device, std::size_t bytes) {
        Buffer& buffer = NewBuffer(std::vector<uint8_t>(bytes, 0xEE));
        EXPECT_EQ(waveInPrepareHeader(device, &buffer.header), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInAddBuffer(device, &buffer.header), MMSYSERR_NOERROR);
        return buffer;
    }

    // The audio notices posted to the window since the last call, in order.
    std::vector<Notice> TakeNotices() {
        m_window.PumpMessages();
        std::vector<Notice> notices;
        notices.swap(m_window.notices);
        return notices;
    }
    template <class Device>
    void ExpectNotices(UINT message, Device* device, std::vector<const Buffer*> buffers) {
        const std::vector<Notice> notices = TakeNotices();
        ASSERT_EQ(notices.size(), buffers.size());
        for (std::size_t i = 0; i < notices.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(notices[i].message, message);
            EXPECT_EQ(notices[i].wParam, reinterpret_cast<WPARAM>(device));
            EXPECT_EQ(notices[i].header, &buffers[i]->header);
            EXPECT_EQ(buffers[i]->Flags() & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
        }
    }

    platform::NullPlatform m_platform;
    platform::FakeAudioDriver m_driver;
    NoticeWindow m_window{&kTemplate};
    std::deque<Buffer> m_buffers;
    std::vector<WaveOutDevice*> m_outputs;
    std::vector<WaveInDevice*> m_inputs;
};

TEST_F(WaveAudioTest, OpensAnswerNoDriverWithoutOneAndErrorWhenItFails) {
    platform::SetCurrentAudioDriver(nullptr);
    WaveOutDevice* out = reinterpret_cast<WaveOutDevice*>(1);
    WaveInDevice* in = reinterpret_cast<WaveInDevice*>(1);
    EXPECT_EQ(waveOutOpen(&out, kStereo, &m_window), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveInOpen(&in, kMono, &m_window), MMSYSERR_NODRIVER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(in, nullptr);

    platform::SetCurrentAudioDriver(&m_driver);
    m_driver.SetFailOpens(true);
    EXPECT_EQ(waveOutOpen(&out, kStereo, &m_window), MMSYSERR_ERROR);
    EXPECT_EQ(waveInOpen(&in, kMono, &m_window), MMSYSERR_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(m_driver.Opens().size(), 2u);
}

TEST_F(WaveAudioTest, AcceptsOnlySixteenBitPcmInOneOrTwoChannels) {
    struct Case {
        const char* name;
        std::function<void(WAVEFORMATEX&)> change;
        MMRESULT expected;
    };
    const Case kCases[] = {
        {"mono 8 kHz", [](WAVEFORMATEX&) {}, MMSYSERR_NOERROR},
        {"stereo 44.1 kHz", [](WAVEFORMATEX& f) { f = kStereo; }, MMSYSERR_NOERROR},
        {"other tag", [](WAVEFORMATEX& f) { f.wFormatTag = 3; }, WAVERR_BADFORMAT},
        {"8 bits",
         [](WAVEFORMATEX& f) {
             f.wBitsPerSample = 8;
             f.nBlockAlign = 1;
             f.nAvgBytesPerSec = 8000;
         },
         WAVERR_BADFORMAT},
        {"no channels", [](WAVEFORMATEX& f) { f = Pcm16Format(0, 8000); }, WAVERR_BADFORMAT},
        {"three channels", [](WAVEFORMATEX& f) { f = Pcm16Format(3, 8000); }, WAVERR_BADFORMAT},
        {"rate 0", [](WAVEFORMATEX& f) { f = Pcm16Format(1, 0); }, WAVERR_BADFORMAT},
        {"block align", [](WAVEFORMATEX& f) { f.nBlockAlign = 4; }, WAVERR_BADFORMAT},
        {"byte rate", [](WAVEFORMATEX& f) { f.nAvgBytesPerSec = 8000; }, WAVERR_BADFORMAT},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WAVEFORMATEX format = kMono;
        c.change(format);
        const std::size_t opensBefore = m_driver.Opens().size();
        WaveOutDevice* out = nullptr;
        WaveInDevice* in = nullptr;
        EXPECT_EQ(waveOutOpen(&out, format, &m_window), c.expected);
        EXPECT_EQ(waveInOpen(&in, format, &m_window), c.expected);
        if (c.expected == MMSYSERR_NOERROR) {
            ASSERT_EQ(m_driver.Opens().size(), opensBefore + 2);
            EXPECT_EQ(m_driver.Opens().back().format.nChannels, format.nChannels);
            EXPECT_EQ(m_driver.Opens().back().format.nSamplesPerSec, format.nSamplesPerSec);
            EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
            EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(in, nullptr);
            EXPECT_EQ(m_driver.Opens().size(), opensBefore);  // the driver was not asked
        }
    }
}

enum class Op { kPrepare, kQueue, kUnprepare, kReset, kClose };

MMRESULT RunOp(Op op, WaveOutDevice* device, WAVEHDR* header) {
    switch (op) {
        case Op::kPrepare:
            return waveOutPrepareHeader(device, header);
        case Op::kQueue:
            return waveOutWrite(device, header);
        case Op::kUnprepare:
            return waveOutUnprepareHeader(device, header);
        case Op::kReset:
            return waveOutReset(device);
        case Op::kClose:
            return waveOutClose(device);
    }
    return MMSYSERR_ERROR;
}

MMRESULT RunOp(Op op, WaveInDevice* device, WAVEHDR* header) {
    switch (op) {
        case Op::kPrepare:
            return waveInPrepareHeader(device, header);
        case Op::kQueue:
            return waveInAddBuffer(device, header);
        case Op::kUnprepare:
            return waveInUnprepareHeader(device, header);
        case Op::kReset:
            return waveInReset(device);
        case Op::kClose:
            return waveInClose(device);
    }
    return MMSYSERR_ERROR;
}

// Both directions share these rules; each sequence runs on a fresh device of each kind.
TEST_F(WaveAudioTest, HeaderAndCloseRulesAnswerTheirErrors) {
    struct Step {
        Op op;
        MMRESULT expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case kCases[] = {
        {"queue unprepared", {{Op::kQueue, WAVERR_UNPREPARED}, {Op::kClose, MMSYSERR_NOERROR}}},
        {"queue twice",
         {{Op::kPrepare, MMSYSERR_NOERROR},
          {Op::kQueue, MMSYSERR_NOERROR},
          {Op::kQueue, WAVERR_STILLPLAYING},
          {Op::kPrepare, WAVERR_STILLPLAYING}}},
        {"busy while queued, free after a reset",
         {{Op::kPrepare, MMSYSERR_NOERROR},
          {Op::kQueue, MMSYSERR_NOERROR},
          {Op::kUnprepare, WAVERR_STILLPLAYING},
          {Op::kClose, WAVERR_STILLPLAYING},
          {Op::kReset, MMSYSERR_NOERROR},
          {Op::kUnprepare, MMSYSERR_NOERROR},
          {Op::kQueue, WAVERR_UNPREPARED},
          {Op::kClose, MMSYSERR_NOERROR},
          {Op::kClose, MMSYSERR_INVALHANDLE}}},
        {"prepared again after coming back",
         {{Op::kPrepare, MMSYSERR_NOERROR},
          {Op::kQueue, MMSYSERR_NOERROR},
          {Op::kReset, MMSYSERR_NOERROR},
          {Op::kQueue, MMSYSERR_NOERROR},
          {Op::kReset, MMSYSERR_NOERROR},
          {Op::kClose, MMSYSERR_NOERROR}}},
    };
    auto runAll = [](const Case& c, auto* device, WAVEHDR* header) {
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(RunOp(c.steps[i].op, device, header), c.steps[i].expected);
        }
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("output");
            Buffer& buffer = NewBuffer(Ramp(8, 0));
            runAll(c, OpenOutput(), &buffer.header);
        }
        {
            SCOPED_TRACE("input");
            Buffer& buffer = NewBuffer(Ramp(8, 0));
            runAll(c, OpenInput(), &buffer.header);
        }
    }
    WaveOutDevice* out = OpenOutput();
    EXPECT_EQ(waveOutPrepareHeader(out, nullptr), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutWrite(out, nullptr), MMSYSERR_INVALPARAM);
}

TEST_F(WaveAudioTest, PlaysBuffersInOrderAcrossPullsThatStraddleThem) {
    WaveOutDevice* out = OpenOutput();
    const Buffer& a = Write(out, Ramp(12, 0));
    const Buffer& b = Write(out, Ramp(8, 100));
    const Buffer& empty = Write(out, {});
    const Buffer& c = Write(out, Ramp(8, 200));
    EXPECT_EQ(a.Flags() & (WHDR_DONE | WHDR_INQUEUE), WHDR_INQUEUE);

    std::vector<uint8_t> played = m_driver.PullOutput(8);
    ExpectNotices(MM_WOM_DONE, out, {});
    const std::vector<uint8_t> second = m_driver.PullOutput(8);
    played.insert(played.end(), second.begin(), second.end());
    ExpectNotices(MM_WOM_DONE, out, {&a});
    EXPECT_EQ(b.Flags() & (WHDR_DONE | WHDR_INQUEUE), WHDR_INQUEUE);
    const std::vector<uint8_t> third = m_driver.PullOutput(8);
    played.insert(played.end(), third.begin(), third.end());
    ExpectNotices(MM_WOM_DONE, out, {&b, &empty});
    const std::vector<uint8_t> fourth = m_driver.PullOutput(8);
    played.insert(played.end(), fourth.begin(), fourth.end());
    ExpectNotices(MM_WOM_DONE, out, {&c});

    EXPECT_EQ(played, Concat({a.data, b.data, c.data, std::vector<uint8_t>(4, 0)}));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(WaveAudioTest, KeepsTheOrderWhenTheQueueGrowsWhileItWrapsAround) {
    WaveOutDevice* out = OpenOutput();
    std::vector<const Buffer*> written;
    std::vector<uint8_t> expected;
    auto write = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const Buffer& b = Write(out, Ramp(4, static_cast<uint8_t>(written.size())));
            written.push_back(&b);
            expected.insert(expected.end(), b.data.begin(), b.data.end());
        }
    };
    // Ten in, six played, then enough to outgrow the queue's room while its oldest entries
    // sit past the ones it wraps to.
    write(10);
    std::vector<uint8_t> played = m_driver.PullOutput(6 * 4);
    write(40);
    const std::vector<uint8_t> rest = m_driver.PullOutput(44 * 4);
    played.insert(played.end(), rest.begin(), rest.end());
    EXPECT_EQ(played, expected);
    ExpectNotices(MM_WOM_DONE, out, written);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(WaveAudioTest, PlaysSilenceWhenNothingIsQueuedAndGivesAnEmptyBufferBackAtOnce) {
    WaveOutDevice* out = OpenOutput();
    EXPECT_EQ(m_driver.PullOutput(16), std::vector<uint8_t>(16, 0));
    const Buffer& empty = Write(out, {});
    EXPECT_EQ(m_driver.PullOutput(16), std::vector<uint8_t>(16, 0));
    ExpectNotices(MM_WOM_DONE, out, {&empty});
}

TEST_F(WaveAudioTest, ScalesSamplesByTheVolumeOfTheirChannel) {
    struct Case {
        const char* name;
        uint16_t channels;
        uint32_t volume;
        std::vector<uint8_t> samples;
        std::vector<uint8_t> expected;
    };
    const std::vector<uint8_t> kExtremes = Samples({-32768, -1, 0, 1, 32767, 12345});
    const Case kCases[] = {
        {"full level is exact", 2, 0xFFFFFFFF, kExtremes, kExtremes},
        {"half level", 2, 0x80008000, Samples({1000, -1000, 32767, -32768}),
         Samples({500, -500, 16383, -16384})},
        {"level 0 is silent", 2, 0, kExtremes, std::vector<uint8_t>(kExtremes.size(), 0)},
        {"left only", 2, 0x0000FFFF, Samples({100, 200, -300, -400}), Samples({100, 0, -300, 0})},
        {"right at a quarter", 2, 0x4000FFFF, Samples({100, 2000, -300, -4000}),
         Samples({100, 500, -300, -1000})},
        {"mono takes the left level", 1, 0xFFFF0000, Samples({1000, -1000}), Samples({0, 0})},
        {"mono ignores the right level", 1, 0x0000FFFF, kExtremes, kExtremes},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WaveOutDevice* out = OpenOutput(Pcm16Format(c.channels, 8000));
        EXPECT_EQ(waveOutSetVolume(out, c.volume), MMSYSERR_NOERROR);
        Write(out, c.samples);
        EXPECT_EQ(m_driver.PullOutput(c.samples.size()), c.expected);
        TakeNotices();
        EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    }
}

// A tap sees exactly what the sound system was given: after the volume, silence included
// where nothing was queued, in the device's format, from the first pull on.
TEST_F(WaveAudioTest, ATapSeesEveryBlockAsPlayed) {
    struct Tap final : IWaveOutTap {
        void OnWaveOutPlayed(const WAVEFORMATEX& format, const uint8_t* pcm,
                             std::size_t bytes) override {
            formats.push_back(format);
            blocks.emplace_back(pcm, pcm + bytes);
        }
        std::vector<WAVEFORMATEX> formats;
        std::vector<std::vector<uint8_t>> blocks;
    } tap;
    WaveOutDevice* out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, kStereo, &m_window, &tap), MMSYSERR_NOERROR);
    m_outputs.push_back(out);
    const std::vector<uint8_t> first = m_driver.PullOutput(8);
    EXPECT_EQ(waveOutSetVolume(out, 0x80008000), MMSYSERR_NOERROR);
    Write(out, Samples({1000, -1000, 2000, -2000, 4000, -4000}));
    const std::vector<uint8_t> second = m_driver.PullOutput(16);
    EXPECT_EQ(second,
              Concat({Samples({500, -500, 1000, -1000, 2000, -2000}), std::vector<uint8_t>(4, 0)}));
    ASSERT_EQ(tap.blocks.size(), 2u);
    EXPECT_EQ(tap.blocks[0], first);
    EXPECT_EQ(tap.blocks[1], second);
    for (const WAVEFORMATEX& format : tap.formats) {
        EXPECT_EQ(format.nSamplesPerSec, 44100u);
        EXPECT_EQ(format.nChannels, 2);
    }
    // Once closed, the device's callbacks are over, and so are the tap's.
    TakeNotices();
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_TRUE(m_driver.PullOutput(8).empty());
    EXPECT_EQ(tap.blocks.size(), 2u);
}

TEST_F(WaveAudioTest, NewDevicesStartAtTheDefaultLevelWhichADeviceLevelSets) {
    const std::vector<uint8_t> kLoud = Samples({1000, -1000});
    WaveOutDevice* first = OpenOutput(kMono);
    EXPECT_EQ(waveOutSetVolume(nullptr, 0), MMSYSERR_NOERROR);
    Write(first, kLoud);
    EXPECT_EQ(m_driver.PullOutput(4), kLoud) << "a null handle leaves open devices alone";

    WaveOutDevice* second = OpenOutput(kMono);
    Write(second, kLoud);
    EXPECT_EQ(m_driver.PullOutput(4), Samples({0, 0}));

    EXPECT_EQ(waveOutSetVolume(second, 0x8000), MMSYSERR_NOERROR);
    WaveOutDevice* third = OpenOutput(kMono);
    Write(third, kLoud);
    EXPECT_EQ(m_driver.PullOutput(4), Samples({500, -500}));
}

TEST_F(WaveAudioTest, ResetGivesBackEveryBufferInOrderAndRestartsTheNextOne) {
    WaveOutDevice* out = OpenOutput();
    Buffer& a = Write(out, Ramp(16, 0));
    const Buffer& b = Write(out, Ramp(16, 50));
    const Buffer& c = Write(out, Ramp(16, 100));
    m_driver.PullOutput(8);

    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    ExpectNotices(MM_WOM_DONE, out, {&a, &b, &c});
    EXPECT_EQ(m_driver.PullOutput(8), std::vector<uint8_t>(8, 0));

    EXPECT_EQ(waveOutWrite(out, &a.header), MMSYSERR_NOERROR);
    EXPECT_EQ(m_driver.PullOutput(16), a.data) << "played from its start again";
    ExpectNotices(MM_WOM_DONE, out, {&a});
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    ExpectNotices(MM_WOM_DONE, out, {});
}

TEST_F(WaveAudioTest, ClosedAndUnknownHandlesAnswerInvalidHandle) {
    Buffer& buffer = NewBuffer(Ramp(4, 0));
    WAVEHDR* header = &buffer.header;
    WaveOutDevice* out = OpenOutput();
    WaveInDevice* in = OpenInput();
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);

    WaveOutDevice* reopened = OpenOutput();
    EXPECT_NE(reopened, out) << "handles are never reused";
    EXPECT_NE(reinterpret_cast<void*>(OpenInput()), reinterpret_cast<void*>(in));

    struct Call {
        const char* name;
        std::function<MMRESULT(WaveOutDevice*, WaveInDevice*)> run;
    };
    const Call kCalls[] = {
        {"waveOutPrepareHeader", [&](auto o, auto) { return waveOutPrepareHeader(o, header); }},
        {"waveOutWrite", [&](auto o, auto) { return waveOutWrite(o, header); }},
        {"waveOutUnprepareHeader", [&](auto o, auto) { return waveOutUnprepareHeader(o, header); }},
        {"waveOutReset", [](auto o, auto) { return waveOutReset(o); }},
        {"waveOutClose", [](auto o, auto) { return waveOutClose(o); }},
        {"waveOutSetVolume", [](auto o, auto) { return waveOutSetVolume(o, 0); }},
        {"waveInPrepareHeader", [&](auto, auto i) { return waveInPrepareHeader(i, header); }},
        {"waveInAddBuffer", [&](auto, auto i) { return waveInAddBuffer(i, header); }},
        {"waveInUnprepareHeader", [&](auto, auto i) { return waveInUnprepareHeader(i, header); }},
        {"waveInStart", [](auto, auto i) { return waveInStart(i); }},
        {"waveInReset", [](auto, auto i) { return waveInReset(i); }},
        {"waveInClose", [](auto, auto i) { return waveInClose(i); }},
    };
    WaveOutDevice* unknownOut = reinterpret_cast<WaveOutDevice*>(&buffer);
    WaveInDevice* unknownIn = reinterpret_cast<WaveInDevice*>(&buffer);
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(call.run(out, in), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(call.run(unknownOut, unknownIn), MMSYSERR_INVALHANDLE);
        // An output handle is no input device, nor the other way round.
        EXPECT_EQ(call.run(reinterpret_cast<WaveOutDevice*>(m_inputs.back()),
                           reinterpret_cast<WaveInDevice*>(reopened)),
                  MMSYSERR_INVALHANDLE);
    }
    EXPECT_EQ(buffer.Flags(), 0u) << "a refused call touches nothing";
    EXPECT_EQ(waveOutWrite(reopened, header), WAVERR_UNPREPARED) << "still open";
}

TEST_F(WaveAudioTest, AHeaderQueuedOnOneDeviceIsRefusedByAnother) {
    WaveOutDevice* first = OpenOutput();
    WaveOutDevice* second = OpenOutput();
    WaveInDevice* input = OpenInput();
    Buffer& buffer = Write(first, Ramp(8, 0));
    EXPECT_EQ(waveOutWrite(second, &buffer.header), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveInAddBuffer(input, &buffer.header), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutReset(second), MMSYSERR_NOERROR);
    ExpectNotices(MM_WOM_DONE, second, {});
    EXPECT_EQ(buffer.Flags() & WHDR_INQUEUE, WHDR_INQUEUE);
}

TEST_F(WaveAudioTest, RecordsIntoBuffersInOrderAndResetGivesBackThePartOne) {
    WaveInDevice* in = OpenInput();
    Buffer& a = Add(in, 6);
    Buffer& b = Add(in, 6);
    Buffer& c = NewBuffer(std::vector<uint8_t>(6));
    c.header.dwBytesRecorded = 99;
    EXPECT_EQ(waveInPrepareHeader(in, &c.header), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInAddBuffer(in, &c.header), MMSYSERR_NOERROR);
    EXPECT_FALSE(m_driver.PushInput(Ramp(4, 0).data(), 4)) << "not started";
    EXPECT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInStart(in), MMSYSERR_NOERROR);

    const std::vector<uint8_t> recorded = Ramp(10, 1);
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), 4));
    ExpectNotices(MM_WIM_DATA, in, {});
    ASSERT_TRUE(m_driver.PushInput(recorded.data() + 4, 6));
    ExpectNotices(MM_WIM_DATA, in, {&a});
    EXPECT_EQ(a.header.dwBytesRecorded, 6u);
    EXPECT_EQ(a.data, Ramp(6, 1));

    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    ExpectNotices(MM_WIM_DATA, in, {&b, &c});
    EXPECT_EQ(b.header.dwBytesRecorded, 4u);
    EXPECT_EQ(std::vector<uint8_t>(b.data.begin(), b.data.begin() + 4), Ramp(4, 7));
    EXPECT_EQ(c.header.dwBytesRecorded, 0u);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(m_driver.OpenInputs(), 0u);
}

TEST_F(WaveAudioTest, DropsRecordedBytesWithNowhereToGo) {
    WaveInDevice* in = OpenInput();
    EXPECT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    const std::vector<uint8_t> early = Ramp(4, 10);
    const std::vector<uint8_t> late = Ramp(8, 20);
    ASSERT_TRUE(m_driver.PushInput(early.data(), early.size()));
    const Buffer& first = Add(in, 4);
    ASSERT_TRUE(m_driver.PushInput(late.data(), late.size()));
    ExpectNotices(MM_WIM_DATA, in, {&first});
    EXPECT_EQ(first.data, Ramp(4, 20)) << "only what came while it was queued";

    // After a reset nothing is kept until the next start.
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    const Buffer& second = Add(in, 4);
    ASSERT_TRUE(m_driver.PushInput(early.data(), early.size()));
    ExpectNotices(MM_WIM_DATA, in, {});
    EXPECT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    ASSERT_TRUE(m_driver.PushInput(late.data(), 4));
    ExpectNotices(MM_WIM_DATA, in, {&second});
    EXPECT_EQ(second.data, Ramp(4, 20));
}

TEST_F(WaveAudioTest, ADeviceWithoutWindowPlaysWithoutNotices) {
    WaveOutDevice* out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, kStereo, nullptr), MMSYSERR_NOERROR);
    m_outputs.push_back(out);
    const Buffer& buffer = Write(out, Ramp(8, 0));
    EXPECT_EQ(m_driver.PullOutput(8), buffer.data);
    EXPECT_EQ(buffer.Flags() & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    ExpectNotices(MM_WOM_DONE, out, {});
}

// A player on the test's thread writes each buffer again once it came back, as a program does;
// the driver's thread is played by the test.
TEST_F(WaveAudioTest, WritingFromAnotherThreadWhileTheDriverPulls) {
    constexpr int kBufferCount = 3;
    constexpr int kWrites = 200;
    constexpr std::size_t kBufferBytes = 64;
    WaveOutDevice* out = OpenOutput();
    std::deque<Buffer> buffers;
    for (int i = 0; i < kBufferCount; ++i) {
        Buffer& buffer = buffers.emplace_back(std::vector<uint8_t>(kBufferBytes));
        ASSERT_EQ(waveOutPrepareHeader(out, &buffer.header), MMSYSERR_NOERROR);
        buffer.header.dwFlags |= WHDR_DONE;
    }
    std::atomic<bool> refused{false};
    std::thread player([&] {
        for (int write = 0; write < kWrites; ++write) {
            Buffer& buffer = buffers[write % kBufferCount];
            while ((buffer.Flags() & WHDR_DONE) == 0) {
                std::this_thread::yield();
            }
            std::memset(buffer.data.data(), write & 0xFF, kBufferBytes);
            if (waveOutWrite(out, &buffer.header) != MMSYSERR_NOERROR) {
                refused = true;
                return;
            }
        }
    });
    std::vector<uint8_t> played;
    int notices = 0;
    while (notices < kWrites && !refused) {
        const std::vector<uint8_t> chunk = m_driver.PullOutput(24);
        for (uint8_t byte : chunk) {
            // Silence shows as zeros, which write 0 also plays; the order check below skips both.
            if (byte != 0) {
                played.push_back(byte);
            }
        }
        notices += static_cast<int>(TakeNotices().size());
    }
    player.join();
    ASSERT_FALSE(refused);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);

    std::vector<uint8_t> expected;
    for (int write = 0; write < kWrites; ++write) {
        if ((write & 0xFF) != 0) {
            expected.insert(expected.end(), kBufferBytes, static_cast<uint8_t>(write));
        }
    }
    EXPECT_EQ(played, expected);
}

// The driver keeps calling back while devices come and go on the test's thread.
TEST_F(WaveAudioTest, ResetAndCloseWhileTheDriverPullsPostNothingAfterClose) {
    std::atomic<bool> stop{false};
    std::atomic<int> pulls{0};
    std::thread driverThread([&] {
        while (!stop) {
            m_driver.PullOutput(16);
            ++pulls;
        }
    });
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        WaveOutDevice* out = OpenOutput();
        const Buffer& a = Write(out, Ramp(32, 1));
        const Buffer& b = Write(out, Ramp(32, 2));
        EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
        ExpectNotices(MM_WOM_DONE, out, {&a, &b});
        const int seen = pulls;
        while (pulls < seen + 2) {
            std::this_thread::yield();
        }
        ExpectNotices(MM_WOM_DONE, out, {});
    }
    stop = true;
    driverThread.join();
    EXPECT_EQ(m_driver.OpenOutputs(), 0u);
}

}  // namespace
