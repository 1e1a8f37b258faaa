#pragma once
// Waveform audio: output and input devices that take caller-owned buffers in order and hand each
// one back to a window with a posted notice (MM_WOM_DONE / MM_WIM_DATA, wParam the device,
// lParam the buffer header), on whatever thread the window runs.
//
// Contract a caller may rely on:
// - A device consumes its queued buffers strictly in the order they were written or added and
//   posts exactly one notice per buffer, when it is finished or given back by a reset.
// - Handles are opaque, never reused within a process, and checked on every call: a handle that
//   was closed (or never opened) answers MMSYSERR_INVALHANDLE and touches nothing.
// - A header can be queued on one device at a time: while WHDR_INQUEUE is set, writing or adding
//   it anywhere answers WAVERR_STILLPLAYING.
// - After waveOutClose / waveInClose returns, the device's thread no longer reads or writes any
//   buffer and posts nothing more.
// - The volume is applied to the samples on their way out. waveOutSetVolume with a null handle
//   sets the level of the default output, which every device opened later starts with; a level
//   set on an open device becomes that default too, as a system mixer would keep it.
// Every function may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class CWnd;

// A buffer queued on a waveform device. The device holds it by address until it comes back.
// The flags are shared between the device's thread and the window's thread, hence atomic.
struct WAVEHDR {
    uint8_t* lpData = nullptr;
    uint32_t dwBufferLength = 0;
    uint32_t dwBytesRecorded = 0;
    uintptr_t dwUser = 0;
    std::atomic<uint32_t> dwFlags{0};
};

inline constexpr uint32_t WHDR_DONE = 0x01;
inline constexpr uint32_t WHDR_PREPARED = 0x02;
inline constexpr uint32_t WHDR_INQUEUE = 0x10;

// A PCM format. Only 16-bit signed little-endian PCM (format tag 1) with 1 or 2 channels is
// accepted.
struct WAVEFORMATEX {
    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    uint16_t cbSize = 0;
};

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;

// 16-bit PCM with channels interleaved.
inline WAVEFORMATEX Pcm16Format(uint16_t channels, uint32_t rate) {
    WAVEFORMATEX format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = static_cast<uint16_t>(channels * 16 / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

using MMRESULT = uint32_t;
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;

// Open waveform devices, opaque to the program.
struct WaveOutDevice;
struct WaveInDevice;

// Sees what an output device plays: every block the sound system takes, after the volume,
// silence included where no buffer was queued. Called on the driver's thread while the device
// holds its lock, so it must be quick and must not call the device; the bytes are valid only
// during the call.
class IWaveOutTap {
  public:
    virtual ~IWaveOutTap() = default;
    virtual void OnWaveOutPlayed(const WAVEFORMATEX& format, const uint8_t* pcm,
                                 std::size_t bytes) = 0;
};

// Output. Opens the default output device; notices go to `notify` (may be null: none are sent).
// A tap, when given, sees the device's blocks from the first on; it must outlive the device.
MMRESULT waveOutOpen(WaveOutDevice** device, const WAVEFORMATEX& format, CWnd* notify,
                     IWaveOutTap* tap = nullptr);
MMRESULT waveOutPrepareHeader(WaveOutDevice* device, WAVEHDR* header);
MMRESULT waveOutWrite(WaveOutDevice* device, WAVEHDR* header);
MMRESULT waveOutUnprepareHeader(WaveOutDevice* device, WAVEHDR* header);
// Stops at once and gives back every queued buffer, each with its notice.
MMRESULT waveOutReset(WaveOutDevice* device);
// Refused with WAVERR_STILLPLAYING while buffers are queued.
MMRESULT waveOutClose(WaveOutDevice* device);
// Left level in the low 16 bits, right in the high 16 bits, 0 silent to 0xFFFF full. A mono
// device uses the left level.
MMRESULT waveOutSetVolume(WaveOutDevice* device, uint32_t volume);

// Input. Opens the default input device; recording starts with waveInStart.
MMRESULT waveInOpen(WaveInDevice** device, const WAVEFORMATEX& format, CWnd* notify);
MMRESULT waveInPrepareHeader(WaveInDevice* device, WAVEHDR* header);
// Queues a buffer to be filled; its dwBytesRecorded starts again at 0.
MMRESULT waveInAddBuffer(WaveInDevice* device, WAVEHDR* header);
MMRESULT waveInStart(WaveInDevice* device);
// Stops recording and gives back every queued buffer with what it holds so far.
MMRESULT waveInReset(WaveInDevice* device);
MMRESULT waveInUnprepareHeader(WaveInDevice* device, WAVEHDR* header);
MMRESULT waveInClose(WaveInDevice* device);

namespace platform {

// The sound system under the devices. The program installs SDL's; tests install a fake. With
// none installed every open answers MMSYSERR_NODRIVER.
class IAudioStream {
  public:
    // Destruction stops the stream and waits until its callback has returned for good.
    virtual ~IAudioStream() = default;
    // Starts calling the callback (output streams start at open).
    virtual bool Start() = 0;
};

class IAudioDriver {
  public:
    virtual ~IAudioDriver() = default;
    // `fill` is called on the driver's thread and must write exactly `bytes` bytes, which are a
    // whole number of frames.
    virtual std::unique_ptr<IAudioStream> OpenOutput(
        const WAVEFORMATEX& format, std::function<void(uint8_t* out, std::size_t bytes)> fill) = 0;
    // `deliver` is called on the driver's thread with each block recorded, once started.
    virtual std::unique_ptr<IAudioStream> OpenInput(
        const WAVEFORMATEX& format,
        std::function<void(const uint8_t* in, std::size_t bytes)> deliver) = 0;
};

IAudioDriver* CurrentAudioDriver();
void SetCurrentAudioDriver(IAudioDriver* driver);

}  // namespace platform
