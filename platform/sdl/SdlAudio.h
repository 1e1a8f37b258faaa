#pragma once
// The sound system of the program: SDL2 audio, started by the first open so that a program that
// never plays or records leaves SDL's audio thread unborn.

#include <mutex>

#include "platform/framework/Audio.h"

namespace platform {

class SdlAudioDriver : public IAudioDriver {
  public:
    // Null when SDL's audio cannot start or has no such device; SDL_GetError tells why.
    std::unique_ptr<IAudioStream> OpenOutput(
        const WAVEFORMATEX& format, std::function<void(uint8_t*, std::size_t)> fill) override;
    std::unique_ptr<IAudioStream> OpenInput(
        const WAVEFORMATEX& format,
        std::function<void(const uint8_t*, std::size_t)> deliver) override;

  private:
    bool EnsureStarted();

    std::mutex m_lock;
};

// The process-wide instance; install it with SetCurrentAudioDriver.
SdlAudioDriver& SdlAudio();

}  // namespace platform
