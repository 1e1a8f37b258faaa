#pragma once
// The handset's sound: the gateway's audio modes open and close the output device and the
// microphone, its PCM blocks go through a ring of 200 playback buffers, its volume words set
// the output level, and the microphone's three buffers go back through the link.
//
// Threads: OnAudioMode, OnAudioData, OnVolume and OpenCapture run on the worker thread;
// OnWaveOutDone and OnWaveInData on the user-interface thread; ClosePlayback and CloseCapture on
// either. The buffers are allocated by the constructor and keep their addresses until the
// destructor, which closes any device still open before it frees them.

#include <array>
#include <atomic>
#include <cstdint>

#include "audio/AudioLink.h"
#include "platform/framework/Audio.h"

class CSIPPHONEDlgTestAccess;

namespace audio {

class HandsetAudio {
  public:
    static constexpr int kPlaybackBufferCount = 200;
    static constexpr int kPlaybackBufferBytes = 558;
    static constexpr int kCaptureBufferCount = 3;
    static constexpr int kCaptureBufferBytes = 512;
    // The pauses while a device gives its buffers back.
    static constexpr uint32_t kClosePauseMs = 100;

    // Reports the steps of the destructor, for tests.
    using TraceHook = void (*)(const char* step);

    // The devices' notices (MM_WOM_DONE, MM_WIM_DATA) go to notify, whose handlers pass them to
    // OnWaveOutDone and OnWaveInData. Neither notify nor link is owned; both outlive this.
    HandsetAudio(CWnd* notify, AudioLink& link, uint32_t closePauseMs = kClosePauseMs,
                 TraceHook trace = nullptr);
    HandsetAudio(const HandsetAudio&) = delete;
    HandsetAudio& operator=(const HandsetAudio&) = delete;
    // Must run only once nothing calls the worker-thread operations any more.
    ~HandsetAudio();

    // Every output device opened from now on shows what it plays to tap (may be null), which
    // must outlive this. Before the worker thread starts.
    void SetPlaybackTap(IWaveOutTap* tap) { m_playbackTap = tap; }

    // The gateway's messages, worker thread.
    void OnAudioMode(uint16_t mode);
    void OnAudioData(const uint8_t* pcm, int32_t count);
    void OnVolume(uint16_t volume);

    // Either thread; nothing happens when the device is not open.
    void ClosePlayback();
    void CloseCapture();
    // Worker thread. The platform's result: MMSYSERR_NOERROR when recording started.
    MMRESULT OpenCapture(const WAVEFORMATEX& format);

    // The devices' notices, user-interface thread.
    void OnWaveOutDone(WaveOutDevice* device, WAVEHDR* header);
    void OnWaveInData(WAVEHDR* header);

    // Observers. The ring position, fill accumulator and volume state belong to the worker
    // thread; read them only where it is not running.
    WaveOutDevice* PlaybackDevice() const { return m_playbackDevice; }
    WaveInDevice* CaptureDevice() const { return m_captureDevice; }
    int32_t QueuedBuffers() const { return m_queuedBuffers; }
    int32_t RingPosition() const { return m_ringPosition; }
    int32_t FillAccumulator() const { return m_fillAccumulator; }
    uint16_t Mode() const { return m_audioMode; }
    uint16_t VolumeState() const { return m_volume; }
    const WAVEHDR& PlaybackBuffer(int index) const { return *m_playbackBuffers.at(index); }
    const WAVEHDR& CaptureBuffer(int index) const { return *m_captureBuffers.at(index); }

  private:
    // Rigs that bring the window back to a starting state rewind the ring directly.
    friend class ::CSIPPHONEDlgTestAccess;

    CWnd* m_notify;
    AudioLink& m_link;
    uint32_t m_closePauseMs;
    TraceHook m_trace;
    IWaveOutTap* m_playbackTap = nullptr;

    // Both threads open and close the devices, so each handle is taken out before it is closed.
    std::atomic<WaveOutDevice*> m_playbackDevice{nullptr};
    std::atomic<WaveInDevice*> m_captureDevice{nullptr};
    std::atomic<int32_t> m_queuedBuffers{0};
    std::array<WAVEHDR*, kPlaybackBufferCount> m_playbackBuffers{};
    std::array<WAVEHDR*, kCaptureBufferCount> m_captureBuffers{};
    int32_t m_ringPosition = 0;
    int32_t m_fillAccumulator = 0;
    std::atomic<uint16_t> m_audioMode{0};
    uint16_t m_volume = 0;
};

}  // namespace audio
