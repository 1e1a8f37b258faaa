#include "platform/sdl/SdlAudio.h"

#include <SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>

namespace platform {

namespace {

// ALSA's own error handler prints eight lines of configuration detail each time a device is
// looked for on a machine without sound; the program says it once, in its own words, instead.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
    using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(ErrorHandler);
    // The same library SDL loads later; kept loaded, so the handler stays.
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (alsa == nullptr) {
        return;
    }
    if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) {
        set(&QuietAlsa);
    }
}

std::atomic<bool> g_silenceReported{false};

void ReportSilence(bool capture) {
    if (!g_silenceReported.exchange(true)) {
        std::fprintf(stderr, "quibb-mini: no sound %s (%s); the handset runs silent\n",
                     capture ? "input" : "output", SDL_GetError());
    }
}

// Output: small enough for a short delay, large enough that SDL's thread wakes rarely.
constexpr Uint16 kPlayFrames = 1024;
// Input: the recorder hands out buffers of 512 bytes and gets them back only after the window
// has sent them, so one callback must not bring more than a buffer's worth of samples.
constexpr Uint16 kCaptureBytes = 512;

// SDL calls the callback with the device's lock held and its close waits for the callback, so
// the destructor needs nothing else.
class SdlStream : public IAudioStream {
  public:
    SdlStream(std::function<void(uint8_t*, std::size_t)> fill,
              std::function<void(const uint8_t*, std::size_t)> deliver)
        : m_fill(std::move(fill)), m_deliver(std::move(deliver)) {}
    ~SdlStream() override {
        if (m_device != 0) {
            SDL_CloseAudioDevice(m_device);
        }
    }

    bool Open(const WAVEFORMATEX& format) {
        const bool capture = static_cast<bool>(m_deliver);
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(format.nSamplesPerSec);
        want.format = AUDIO_S16LSB;
        want.channels = static_cast<Uint8>(format.nChannels);
        want.samples =
            capture ? static_cast<Uint16>(kCaptureBytes / format.nBlockAlign) : kPlayFrames;
        want.callback = capture ? &SdlStream::OnCapture : &SdlStream::OnPlay;
        want.userdata = this;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts to what the hardware takes.
        m_device = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, &have, 0);
        return m_device != 0;
    }

    bool Start() override {
        SDL_PauseAudioDevice(m_device, 0);
        return true;
    }

  private:
    static void SDLCALL OnPlay(void* self, Uint8* stream, int len) {
        static_cast<SdlStream*>(self)->m_fill(stream, static_cast<std::size_t>(len));
    }
    static void SDLCALL OnCapture(void* self, Uint8* stream, int len) {
        static_cast<SdlStream*>(self)->m_deliver(stream, static_cast<std::size_t>(len));
    }

    const std::function<void(uint8_t*, std::size_t)> m_fill;
    const std::function<void(const uint8_t*, std::size_t)> m_deliver;
    SDL_AudioDeviceID m_device = 0;
};

}  // namespace

bool SdlAudioDriver::EnsureStarted() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Asked again each time, so a subsystem shut down by someone else starts afresh.
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0) {
        return true;
    }
    static std::once_flag s_quiet;
    std::call_once(s_quiet, SilenceAlsa);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        ReportSilence(false);
        return false;
    }
    return true;
}

std::unique_ptr<IAudioStream> SdlAudioDriver::OpenOutput(
    const WAVEFORMATEX& format, std::function<void(uint8_t*, std::size_t)> fill) {
    if (!EnsureStarted()) {
        return nullptr;
    }
    auto stream = std::make_unique<SdlStream>(std::move(fill), nullptr);
    if (!stream->Open(format) || !stream->Start()) {
        ReportSilence(false);
        return nullptr;
    }
    return stream;
}

std::unique_ptr<IAudioStream> SdlAudioDriver::OpenInput(
    const WAVEFORMATEX& format, std::function<void(const uint8_t*, std::size_t)> deliver) {
    if (!EnsureStarted()) {
        return nullptr;
    }
    auto stream = std::make_unique<SdlStream>(nullptr, std::move(deliver));
    if (!stream->Open(format)) {
        ReportSilence(true);
        return nullptr;
    }
    return stream;
}

SdlAudioDriver& SdlAudio() {
    static auto* s_driver = new SdlAudioDriver;
    return *s_driver;
}

}  // namespace platform
