#pragma once
// The device event sink: how the gateway link reports what the gateway sends.
//
// Called on the worker thread only. Byte addresses are valid only during the call; an
// implementation copies what it keeps. Nothing is returned to the link.

#include <cstdint>

class CVelkDlgBase {
  public:
    virtual ~CVelkDlgBase() = default;
    virtual void OnLinkClosed() = 0;
    virtual void OnAudioMode(uint16_t mode) = 0;
    virtual void OnAudioData(const uint8_t* pcm, int32_t count) = 0;
    virtual void OnVolume(uint16_t volume) = 0;
    virtual void OnDisplayData(uint8_t line, const uint8_t* pixels, int32_t count) = 0;
};
