#include "audio/HandsetAudio.h"

#include <cstring>

#include "audio/AudioRules.h"
#include "platform/Clock.h"

namespace audio {

HandsetAudio::HandsetAudio(CWnd* notify, AudioLink& link, uint32_t closePauseMs, TraceHook trace)
    : m_notify(notify), m_link(link), m_closePauseMs(closePauseMs), m_trace(trace) {
    // The devices hold queued buffers by address, so each header and block is its own heap
    // block that stays put until the destructor.
    for (WAVEHDR*& header : m_playbackBuffers) {
        header = new WAVEHDR{};
        header->lpData = new uint8_t[kPlaybackBufferBytes]{};
    }
    for (WAVEHDR*& header : m_captureBuffers) {
        header = new WAVEHDR{};
        header->dwBufferLength = kCaptureBufferBytes;
        header->lpData = new uint8_t[kCaptureBufferBytes]{};
    }
}

HandsetAudio::~HandsetAudio() {
    // An audio mode handled after the window's teardown may have opened a device again; a
    // device must be gone before its buffers are.
    ClosePlayback();
    CloseCapture();
    auto freeAll = [](auto& headers) {
        for (WAVEHDR*& header : headers) {
            delete[] header->lpData;
            delete header;
            header = nullptr;
        }
    };
    freeAll(m_playbackBuffers);
    if (m_trace != nullptr) {
        m_trace("playback buffers freed");
    }
    freeAll(m_captureBuffers);
    if (m_trace != nullptr) {
        m_trace("capture buffers freed");
    }
}

// ---- Worker thread: the gateway's audio messages ---------------------------------------------

void HandsetAudio::OnAudioMode(uint16_t mode) {
    m_audioMode = mode;
    m_link.SetAudioFlags(mode);
    if (ModeCloses(mode)) {
        ClosePlayback();
        CloseCapture();
    }
    m_fillAccumulator = 0;
    if (const auto format = FormatForMode(mode)) {
        // Devices of an earlier mode are closed first, as mode 0 would, so that no buffer is
        // ever queued on two devices and no open device is lost. A mode that does not record
        // leaves a running microphone alone.
        ClosePlayback();
        WaveOutDevice* device = nullptr;
        if (waveOutOpen(&device, *format, m_notify, m_playbackTap) == MMSYSERR_NOERROR) {
            m_playbackDevice = device;
        }
        if (ModeRecords(mode)) {
            CloseCapture();
            OpenCapture(*format);
        }
    }
    m_volume = 0;
}

void HandsetAudio::OnAudioData(const uint8_t* pcm, int32_t count) {
    const FillStep step = NextFill(m_fillAccumulator, m_queuedBuffers, count);
    m_fillAccumulator = step.accumulator;
    m_link.SetPlaybackLevel(static_cast<int16_t>(static_cast<uint16_t>(step.figure)));

    // The link hands over 0 to 544 bytes; anything else would not fit a buffer.
    if (m_queuedBuffers >= kPlaybackBufferCount || count < 0 || count > kPlaybackBufferBytes) {
        return;
    }
    // Fewer than 200 buffers wait, and they come back in ring order, so the one at the ring
    // position is back and free.
    WAVEHDR* header = m_playbackBuffers[m_ringPosition];
    if (count > 0) {
        std::memcpy(header->lpData, pcm, static_cast<std::size_t>(count));
    }
    header->dwBufferLength = static_cast<uint32_t>(count);

    ++m_queuedBuffers;
    WaveOutDevice* device = m_playbackDevice;
    if (device == nullptr || waveOutPrepareHeader(device, header) != MMSYSERR_NOERROR ||
        waveOutWrite(device, header) != MMSYSERR_NOERROR) {
        --m_queuedBuffers;
        return;
    }
    m_ringPosition = (m_ringPosition + 1) % kPlaybackBufferCount;
}

void HandsetAudio::OnVolume(uint16_t volume) {
    const VolumeStep step = NextVolume(m_volume, volume);
    m_volume = step.state;
    // Without an open device this sets the default output's level, which the next device
    // starts with.
    waveOutSetVolume(m_playbackDevice, BothChannels(step.level));
}

// ---- Either thread: closing --------------------------------------------------------------------

void HandsetAudio::ClosePlayback() {
    // Taken out first: the other thread then neither writes to it nor closes it too.
    WaveOutDevice* device = m_playbackDevice.exchange(nullptr);
    if (device == nullptr) {
        return;
    }
    // Each buffer comes back with its notice; the user-interface thread handles them during the
    // pause unless this is the window's teardown.
    waveOutReset(device);
    platform::SleepMs(m_closePauseMs);
    // A block the worker was writing while the handle was taken may have landed after the reset.
    while (waveOutClose(device) == WAVERR_STILLPLAYING) {
        waveOutReset(device);
    }
}

void HandsetAudio::CloseCapture() {
    WaveInDevice* device = m_captureDevice.exchange(nullptr);
    if (device == nullptr) {
        return;
    }
    auto unprepareAll = [&] {
        for (WAVEHDR* header : m_captureBuffers) {
            waveInUnprepareHeader(device, header);
        }
    };
    waveInReset(device);
    platform::SleepMs(m_closePauseMs);
    unprepareAll();
    platform::SleepMs(m_closePauseMs);
    while (waveInClose(device) == WAVERR_STILLPLAYING) {
        waveInReset(device);
        unprepareAll();
    }
}

// ---- Worker thread: recording ---------------------------------------------------------------

MMRESULT HandsetAudio::OpenCapture(const WAVEFORMATEX& format) {
    WaveInDevice* device = nullptr;
    const MMRESULT opened = waveInOpen(&device, format, m_notify);
    if (opened != MMSYSERR_NOERROR) {
        return opened;
    }
    for (WAVEHDR* header : m_captureBuffers) {
        header->dwFlags = 0;
        waveInPrepareHeader(device, header);
        waveInAddBuffer(device, header);
    }
    m_captureDevice = device;
    return waveInStart(device);
}

// ---- User-interface thread: buffers coming back -------------------------------------------------

void HandsetAudio::OnWaveOutDone(WaveOutDevice* device, WAVEHDR* header) {
    waveOutUnprepareHeader(device, header);
    --m_queuedBuffers;
}

void HandsetAudio::OnWaveInData(WAVEHDR* header) {
    // A notice that a slow queue delivers after the buffer went to a newer device is stale.
    if ((header->dwFlags & WHDR_INQUEUE) != 0) {
        return;
    }
    header->dwFlags &= ~WHDR_DONE;
    const uint16_t mode = m_audioMode;
    m_link.SendAudio(header->lpData, static_cast<int32_t>(header->dwBytesRecorded), mode);
    if (mode != 0) {
        // To the device stored now, which is not always the one that gave the buffer back.
        WaveInDevice* device = m_captureDevice;
        waveInAddBuffer(device, header);
        waveInStart(device);
    }
}

}  // namespace audio
