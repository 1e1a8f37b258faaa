// Waveform devices over the installed audio driver.
//
// Lock order: a device's m_streamLock, then its m_lock, then the window lock inside
// PostNotice. The driver's callback takes only m_lock, so the stream is started and destroyed
// without m_lock held: a driver that waits for its callback there cannot deadlock with it.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/framework/Audio.h"
#include "platform/framework/Messages.h"
#include "platform/framework/Wnd.h"

namespace {

std::atomic<platform::IAudioDriver*> g_driver{nullptr};
std::atomic<uint32_t> g_defaultVolume{0xFFFFFFFF};

constexpr uint32_t kFullLevel = 0xFFFF;

bool IsSupportedFormat(const WAVEFORMATEX& format) {
    if (format.wFormatTag != WAVE_FORMAT_PCM || format.wBitsPerSample != 16) {
        return false;
    }
    if (format.nChannels != 1 && format.nChannels != 2) {
        return false;
    }
    if (format.nSamplesPerSec == 0 || format.nBlockAlign != format.nChannels * 2) {
        return false;
    }
    return format.nAvgBytesPerSec == uint64_t{format.nSamplesPerSec} * format.nBlockAlign;
}

// Flag changes are single atomic steps, so no thread ever sees a header both queued and done,
// and two devices racing for one header cannot both take it.
MMRESULT TakeForQueue(WAVEHDR* header) {
    uint32_t flags = header->dwFlags.load();
    do {
        if ((flags & WHDR_PREPARED) == 0) {
            return WAVERR_UNPREPARED;
        }
        if ((flags & WHDR_INQUEUE) != 0) {
            return WAVERR_STILLPLAYING;
        }
    } while (!header->dwFlags.compare_exchange_weak(flags, (flags | WHDR_INQUEUE) & ~WHDR_DONE));
    return MMSYSERR_NOERROR;
}

MMRESULT Prepare(WAVEHDR* header) {
    if (header == nullptr || (header->lpData == nullptr && header->dwBufferLength != 0)) {
        return MMSYSERR_INVALPARAM;
    }
    uint32_t flags = header->dwFlags.load();
    do {
        if ((flags & WHDR_INQUEUE) != 0) {
            return WAVERR_STILLPLAYING;
        }
    } while (!header->dwFlags.compare_exchange_weak(flags, (flags | WHDR_PREPARED) & ~WHDR_DONE));
    return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(WAVEHDR* header) {
    if (header == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    uint32_t flags = header->dwFlags.load();
    do {
        if ((flags & WHDR_INQUEUE) != 0) {
            return WAVERR_STILLPLAYING;
        }
    } while (!header->dwFlags.compare_exchange_weak(flags, flags & ~WHDR_PREPARED));
    return MMSYSERR_NOERROR;
}

// The buffers a device holds, oldest first. A ring that grows only when it is full, so that a
// steady stream of buffers costs no allocation (a deque allocates a block every few dozen).
class HeaderQueue {
  public:
    bool Empty() const { return m_count == 0; }
    WAVEHDR* Front() const { return m_slots[m_head]; }
    void PopFront() {
        m_head = (m_head + 1) % m_slots.size();
        --m_count;
    }
    void PushBack(WAVEHDR* header) {
        if (m_count == m_slots.size()) {
            std::vector<WAVEHDR*> grown(std::max<std::size_t>(16, m_slots.size() * 2));
            for (std::size_t i = 0; i < m_count; ++i) {
                grown[i] = m_slots[(m_head + i) % m_slots.size()];
            }
            m_slots.swap(grown);
            m_head = 0;
        }
        m_slots[(m_head + m_count) % m_slots.size()] = header;
        ++m_count;
    }

  private:
    std::vector<WAVEHDR*> m_slots;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

// Common to both directions. m_lock guards the queue and the flags below it; the callback
// holds it for its whole run.
struct Device {
    // Fixed before the stream opens.
    uintptr_t m_id = 0;
    CWnd* m_notify = nullptr;
    UINT m_doneMessage = 0;

    std::mutex m_streamLock;
    std::unique_ptr<platform::IAudioStream> m_stream;

    std::mutex m_lock;
    HeaderQueue m_queue;
    bool m_closed = false;

    // Caller holds m_lock. The header may be reused by its owner as soon as its flags change,
    // so only its address is used afterwards.
    void GiveBackFront() {
        WAVEHDR* header = m_queue.Front();
        m_queue.PopFront();
        uint32_t flags = header->dwFlags.load();
        while (!header->dwFlags.compare_exchange_weak(flags, (flags & ~WHDR_INQUEUE) | WHDR_DONE)) {
        }
        if (m_notify != nullptr) {
            m_notify->PostNotice(m_doneMessage, static_cast<WPARAM>(m_id),
                                 static_cast<LPARAM>(reinterpret_cast<intptr_t>(header)));
        }
    }

    void GiveBackAll() {
        while (!m_queue.Empty()) {
            GiveBackFront();
        }
    }

    MMRESULT Close() {
        std::unique_ptr<platform::IAudioStream> stream;
        {
            std::lock_guard<std::mutex> streamGuard(m_streamLock);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_closed) {
                    return MMSYSERR_INVALHANDLE;
                }
                if (!m_queue.Empty()) {
                    return WAVERR_STILLPLAYING;
                }
                m_closed = true;
            }
            stream = std::move(m_stream);
        }
        stream.reset();
        return MMSYSERR_NOERROR;
    }
};

struct OutputDevice : Device {
    uint16_t m_channels = 1;
    uint32_t m_volume = 0xFFFFFFFF;
    // Fixed before the stream opens.
    WAVEFORMATEX m_format{};
    IWaveOutTap* m_tap = nullptr;
    std::size_t m_frontOffset = 0;  // bytes of the front buffer already played

    void Fill(uint8_t* out, std::size_t bytes) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::size_t written = 0;
        while (!m_closed && !m_queue.Empty()) {
            WAVEHDR* front = m_queue.Front();
            if (m_frontOffset == front->dwBufferLength) {
                m_frontOffset = 0;
                GiveBackFront();
                continue;
            }
            if (written == bytes) {
                break;
            }
            const std::size_t count =
                std::min(bytes - written, std::size_t{front->dwBufferLength} - m_frontOffset);
            std::memcpy(out + written, front->lpData + m_frontOffset, count);
            written += count;
            m_frontOffset += count;
        }
        std::memset(out + written, 0, bytes - written);
        ApplyVolume(out, written);
        if (m_tap != nullptr) {
            m_tap->OnWaveOutPlayed(m_format, out, bytes);
        }
    }

    // Samples are little-endian; the driver asks for whole frames, so channels alternate from
    // the start of `out`.
    void ApplyVolume(uint8_t* out, std::size_t bytes) const {
        const uint32_t left = m_volume & 0xFFFF;
        const uint32_t right = m_channels == 2 ? m_volume >> 16 : left;
        if (left == kFullLevel && right == kFullLevel) {
            return;
        }
        for (std::size_t i = 0; i + 1 < bytes; i += 2) {
            const uint32_t level = (i / 2) % m_channels == 0 ? left : right;
            const auto sample = static_cast<int16_t>(out[i] | (out[i + 1] << 8));
            const auto scaled = static_cast<int16_t>(int64_t{sample} * level / kFullLevel);
            out[i] = static_cast<uint8_t>(scaled & 0xFF);
            out[i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(scaled) >> 8) & 0xFF);
        }
    }
};

struct InputDevice : Device {
    bool m_started = false;     // guarded by m_streamLock
    bool m_delivering = false;  // guarded by m_lock

    void Deliver(const uint8_t* in, std::size_t bytes) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closed || !m_delivering) {
            return;
        }
        std::size_t taken = 0;
        while (!m_queue.Empty()) {
            WAVEHDR* front = m_queue.Front();
            if (front->dwBytesRecorded == front->dwBufferLength) {
                GiveBackFront();
                continue;
            }
            if (taken == bytes) {
                break;
            }
            const std::size_t count = std::min(
                bytes - taken, std::size_t{front->dwBufferLength - front->dwBytesRecorded});
            std::memcpy(front->lpData + front->dwBytesRecorded, in + taken, count);
            front->dwBytesRecorded += static_cast<uint32_t>(count);
            taken += count;
        }
    }
};

// One sequence for both kinds, so an output handle never names an input device.
uintptr_t NextDeviceId() {
    static std::atomic<uintptr_t> s_next{1};
    return s_next++;
}

// Open devices by handle. Ids only grow, so a stale handle can never name a newer device.
template <class T>
class Registry {
  public:
    void Add(std::shared_ptr<T> device) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_devices.emplace(device->m_id, std::move(device));
    }
    std::shared_ptr<T> Find(const void* handle) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_devices.find(reinterpret_cast<uintptr_t>(handle));
        return it == m_devices.end() ? nullptr : it->second;
    }
    void Remove(uintptr_t id) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_devices.erase(id);
    }

  private:
    std::mutex m_lock;
    std::map<uintptr_t, std::shared_ptr<T>> m_devices;
};

// Never destroyed: a device left open at exit keeps its stream, whose callback may still run.
Registry<OutputDevice>& Outputs() {
    static auto* s_outputs = new Registry<OutputDevice>;
    return *s_outputs;
}

Registry<InputDevice>& Inputs() {
    static auto* s_inputs = new Registry<InputDevice>;
    return *s_inputs;
}

template <class T>
MMRESULT Queue(T& device, WAVEHDR* header, bool clearRecorded) {
    if (header == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    std::lock_guard<std::mutex> guard(device.m_lock);
    if (device.m_closed) {
        return MMSYSERR_INVALHANDLE;
    }
    if (const MMRESULT taken = TakeForQueue(header); taken != MMSYSERR_NOERROR) {
        return taken;
    }
    if (clearRecorded) {
        header->dwBytesRecorded = 0;
    }
    device.m_queue.PushBack(header);
    return MMSYSERR_NOERROR;
}

template <class T>
MMRESULT Reset(T& device) {
    std::lock_guard<std::mutex> guard(device.m_lock);
    if (device.m_closed) {
        return MMSYSERR_INVALHANDLE;
    }
    if constexpr (std::is_same_v<T, OutputDevice>) {
        device.m_frontOffset = 0;
    } else {
        device.m_delivering = false;
    }
    device.GiveBackAll();
    return MMSYSERR_NOERROR;
}

template <class T>
MMRESULT Close(Registry<T>& registry, const void* handle) {
    std::shared_ptr<T> device = registry.Find(handle);
    if (!device) {
        return MMSYSERR_INVALHANDLE;
    }
    const MMRESULT result = device->Close();
    if (result == MMSYSERR_NOERROR) {
        registry.Remove(device->m_id);
    }
    return result;
}

// Opens a device of type T, whose stream openStream makes (the stream calls back into the
// device, which owns it and is destroyed after it, so a plain pointer is safe), and registers
// it under a new handle.
template <class T, class Handle, class OpenStream>
MMRESULT OpenDevice(Handle** handle, const WAVEFORMATEX& format, CWnd* notify, UINT doneMessage,
                    Registry<T>& registry, OpenStream openStream) {
    if (handle == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    *handle = nullptr;
    platform::IAudioDriver* driver = platform::CurrentAudioDriver();
    if (driver == nullptr) {
        return MMSYSERR_NODRIVER;
    }
    if (!IsSupportedFormat(format)) {
        return WAVERR_BADFORMAT;
    }
    auto device = std::make_shared<T>();
    device->m_id = NextDeviceId();
    device->m_notify = notify;
    device->m_doneMessage = doneMessage;
    std::unique_ptr<platform::IAudioStream> stream = openStream(*driver, device.get());
    if (!stream) {
        return MMSYSERR_ERROR;
    }
    {
        std::lock_guard<std::mutex> guard(device->m_streamLock);
        device->m_stream = std::move(stream);
    }
    *handle = reinterpret_cast<Handle*>(device->m_id);
    registry.Add(std::move(device));
    return MMSYSERR_NOERROR;
}

}  // namespace

namespace platform {

IAudioDriver* CurrentAudioDriver() {
    return g_driver.load();
}

void SetCurrentAudioDriver(IAudioDriver* driver) {
    g_driver.store(driver);
}

}  // namespace platform

MMRESULT waveOutOpen(WaveOutDevice** device, const WAVEFORMATEX& format, CWnd* notify,
                     IWaveOutTap* tap) {
    return OpenDevice(
        device, format, notify, MM_WOM_DONE, Outputs(),
        [&format, tap](platform::IAudioDriver& driver, OutputDevice* output) {
            output->m_channels = format.nChannels;
            output->m_format = format;
            output->m_tap = tap;
            output->m_volume = g_defaultVolume.load();
            return driver.OpenOutput(
                format, [output](uint8_t* out, std::size_t bytes) { output->Fill(out, bytes); });
        });
}

MMRESULT waveOutPrepareHeader(WaveOutDevice* device, WAVEHDR* header) {
    if (!Outputs().Find(device)) {
        return MMSYSERR_INVALHANDLE;
    }
    return Prepare(header);
}

MMRESULT waveOutWrite(WaveOutDevice* device, WAVEHDR* header) {
    std::shared_ptr<OutputDevice> output = Outputs().Find(device);
    if (!output) {
        return MMSYSERR_INVALHANDLE;
    }
    return Queue(*output, header, false);
}

MMRESULT waveOutUnprepareHeader(WaveOutDevice* device, WAVEHDR* header) {
    if (!Outputs().Find(device)) {
        return MMSYSERR_INVALHANDLE;
    }
    return Unprepare(header);
}

MMRESULT waveOutReset(WaveOutDevice* device) {
    std::shared_ptr<OutputDevice> output = Outputs().Find(device);
    if (!output) {
        return MMSYSERR_INVALHANDLE;
    }
    return Reset(*output);
}

MMRESULT waveOutClose(WaveOutDevice* device) {
    return Close(Outputs(), device);
}

MMRESULT waveOutSetVolume(WaveOutDevice* device, uint32_t volume) {
    if (device == nullptr) {
        g_defaultVolume.store(volume);
        return MMSYSERR_NOERROR;
    }
    std::shared_ptr<OutputDevice> output = Outputs().Find(device);
    if (!output) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard<std::mutex> guard(output->m_lock);
    if (output->m_closed) {
        return MMSYSERR_INVALHANDLE;
    }
    output->m_volume = volume;
    g_defaultVolume.store(volume);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInOpen(WaveInDevice** device, const WAVEFORMATEX& format, CWnd* notify) {
    return OpenDevice(device, format, notify, MM_WIM_DATA, Inputs(),
                      [&format](platform::IAudioDriver& driver, InputDevice* input) {
                          return driver.OpenInput(format,
                                                  [input](const uint8_t* in, std::size_t bytes) {
                                                      input->Deliver(in, bytes);
                                                  });
                      });
}

MMRESULT waveInPrepareHeader(WaveInDevice* device, WAVEHDR* header) {
    if (!Inputs().Find(device)) {
        return MMSYSERR_INVALHANDLE;
    }
    return Prepare(header);
}

MMRESULT waveInAddBuffer(WaveInDevice* device, WAVEHDR* header) {
    std::shared_ptr<InputDevice> input = Inputs().Find(device);
    if (!input) {
        return MMSYSERR_INVALHANDLE;
    }
    return Queue(*input, header, true);
}

MMRESULT waveInStart(WaveInDevice* device) {
    std::shared_ptr<InputDevice> input = Inputs().Find(device);
    if (!input) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard<std::mutex> streamGuard(input->m_streamLock);
    if (!input->m_stream) {
        return MMSYSERR_INVALHANDLE;  // closed meanwhile
    }
    if (!input->m_started) {
        if (!input->m_stream->Start()) {
            return MMSYSERR_ERROR;
        }
        input->m_started = true;
    }
    std::lock_guard<std::mutex> guard(input->m_lock);
    input->m_delivering = true;
    return MMSYSERR_NOERROR;
}

MMRESULT waveInReset(WaveInDevice* device) {
    std::shared_ptr<InputDevice> input = Inputs().Find(device);
    if (!input) {
        return MMSYSERR_INVALHANDLE;
    }
    return Reset(*input);
}

MMRESULT waveInUnprepareHeader(WaveInDevice* device, WAVEHDR* header) {
    if (!Inputs().Find(device)) {
        return MMSYSERR_INVALHANDLE;
    }
    return Unprepare(header);
}

MMRESULT waveInClose(WaveInDevice* device) {
    return Close(Inputs(), device);
}
