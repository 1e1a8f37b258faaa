#pragma once
// An audio driver for tests, without a thread of its own: the test plays the driver's thread by
// pulling output and pushing input, on whatever thread it likes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/framework/Audio.h"

namespace platform {

class FakeAudioDriver : public IAudioDriver {
  public:
    struct OpenRecord {
        WAVEFORMATEX format;
        bool input = false;
        bool failed = false;
    };

    FakeAudioDriver() = default;
    FakeAudioDriver(const FakeAudioDriver&) = delete;
    FakeAudioDriver& operator=(const FakeAudioDriver&) = delete;
    ~FakeAudioDriver() override;

    std::unique_ptr<IAudioStream> OpenOutput(
        const WAVEFORMATEX& format, std::function<void(uint8_t*, std::size_t)> fill) override;
    std::unique_ptr<IAudioStream> OpenInput(
        const WAVEFORMATEX& format,
        std::function<void(const uint8_t*, std::size_t)> deliver) override;

    // Runs the fill callback of the output stream opened last; empty when there is none.
    std::vector<uint8_t> PullOutput(std::size_t bytes);
    // Runs the deliver callback of the input stream started last; false when there is none.
    bool PushInput(const uint8_t* data, std::size_t bytes);

    // Opens made from now on fail (the stream is null).
    void SetFailOpens(bool fail);
    std::vector<OpenRecord> Opens() const;
    std::size_t OpenOutputs() const;
    std::size_t OpenInputs() const;

  private:
    class Stream;
    friend class Stream;

    // Held while a callback runs, so a stream's destruction waits for it as a real one would.
    mutable std::mutex m_lock;
    std::vector<Stream*> m_streams;  // in order of opening
    std::vector<OpenRecord> m_opens;
    bool m_failOpens = false;
};

}  // namespace platform
