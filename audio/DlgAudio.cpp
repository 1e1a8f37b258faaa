// The handset window's audio: the gateway's modes open and close the devices, its PCM blocks
// go through the ring of playback buffers, volume words set the output level, and the
// microphone's buffers go back to the gateway.

#include <cstring>

#include "app/CSIPPHONEDlg.h"
#include "audio/AudioRules.h"
#include "platform/Clock.h"

// ---- Worker thread: the gateway's audio messages ---------------------------------------------

void CSIPPHONEDlg::OnAudioMode(uint16_t mode) {
    m_audioMode = mode;
    m_link.SetAudioFlags(mode);
    if (mode == 0) {
        ClosePlayback();
        CloseCapture();
    }
    m_fillAccumulator = 0;
    if (const auto format = audio::FormatForMode(mode)) {
        // Devices of an earlier mode are closed first, as mode 0 would, so that no buffer is
        // ever queued on two devices and no open device is lost. A mode that does not record
        // leaves a running microphone alone.
        ClosePlayback();
        WaveOutDevice* device = nullptr;
        if (waveOutOpen(&device, *format, this) == MMSYSERR_NOERROR) {
            m_playbackDevice = device;
        }
        if (audio::ModeRecords(mode)) {
            CloseCapture();
            OpenCapture(*format);
        }
    }
    m_volume = 0;
}

void CSIPPHONEDlg::OnAudioData(const uint8_t* pcm, int32_t count) {
    const audio::FillStep step = audio::NextFill(m_fillAccumulator, m_queuedBuffers, count);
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

void CSIPPHONEDlg::OnVolume(uint16_t volume) {
    const audio::VolumeStep step = audio::NextVolume(m_volume, volume);
    m_volume = step.state;
    // Without an open device this sets the default output's level, which the next device
    // starts with.
    waveOutSetVolume(m_playbackDevice, audio::BothChannels(step.level));
}

// ---- Either thread: closing --------------------------------------------------------------------

void CSIPPHONEDlg::ClosePlayback() {
    // Taken out first: the other thread then neither writes to it nor closes it too.
    WaveOutDevice* device = m_playbackDevice.exchange(nullptr);
    if (device == nullptr) {
        return;
    }
    // Each buffer comes back with its notice; the user-interface thread handles them during the
    // pause unless this is the window's teardown.
    waveOutReset(device);
    platform::SleepMs(m_timings.audioClosePauseMs);
    // A block the worker was writing while the handle was taken may have landed after the reset.
    while (waveOutClose(device) == WAVERR_STILLPLAYING) {
        waveOutReset(device);
    }
}

void CSIPPHONEDlg::CloseCapture() {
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
    platform::SleepMs(m_timings.audioClosePauseMs);
    unprepareAll();
    platform::SleepMs(m_timings.audioClosePauseMs);
    while (waveInClose(device) == WAVERR_STILLPLAYING) {
        waveInReset(device);
        unprepareAll();
    }
}

// ---- Worker thread: recording ---------------------------------------------------------------

MMRESULT CSIPPHONEDlg::OpenCapture(const WAVEFORMATEX& format) {
    WaveInDevice* device = nullptr;
    const MMRESULT opened = waveInOpen(&device, format, this);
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

LRESULT CSIPPHONEDlg::OnWaveOutDone(WPARAM wParam, LPARAM lParam) {
    waveOutUnprepareHeader(reinterpret_cast<WaveOutDevice*>(wParam),
                           reinterpret_cast<WAVEHDR*>(lParam));
    --m_queuedBuffers;
    return 0;
}

LRESULT CSIPPHONEDlg::OnWaveInData(WPARAM, LPARAM lParam) {
    WAVEHDR* header = reinterpret_cast<WAVEHDR*>(lParam);
    // A notice that a slow queue delivers after the buffer went to a newer device is stale.
    if ((header->dwFlags & WHDR_INQUEUE) != 0) {
        return 0;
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
    return 0;
}
