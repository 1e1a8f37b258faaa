#pragma once
// Waveform audio records shared by the playback and capture code.

#include <cstdint>

// A buffer queued on a waveform device. The device holds it by address until it comes back.
struct WAVEHDR {
    uint8_t* lpData = nullptr;
    uint32_t dwBufferLength = 0;
    uint32_t dwBytesRecorded = 0;
    uintptr_t dwUser = 0;
    uint32_t dwFlags = 0;
};

inline constexpr uint32_t WHDR_DONE = 0x01;
inline constexpr uint32_t WHDR_PREPARED = 0x02;
inline constexpr uint32_t WHDR_INQUEUE = 0x10;

// Open waveform devices, opaque to the program.
struct WaveOutDevice;
struct WaveInDevice;
