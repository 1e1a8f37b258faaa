/*
 * Hands out in-memory audio streams and lets a caller drive their callbacks directly. An open logs
 * the attempt and, unless failure is switched on, registers a stream the caller owns; the driver
 * keeps just a raw pointer, which the stream's destructor takes out again. Pull and push then
 * search that list for a matching stream and run its callback. One non-recursive mutex guards the
 * lists and flags and stays held during callbacks, so a callback must not call the driver or start
 * or destroy a stream.
 */
#include "platform/null/FakeAudio.h"

#include <algorithm>
#include <cassert>

namespace platform {

class FakeAudioDriver::Stream : public IAudioStream {
  public:
    Stream(FakeAudioDriver& owner, bool input, std::function<void(uint8_t*, std::size_t)> fill,
           std::function<void(const uint8_t*, std::size_t)> deliver)
        : m_owner(owner),
          m_input(input),
          m_started(!input),
          m_fill(std::move(fill)),
          m_deliver(std::move(deliver)) {}

    // Unregisters under the owner's lock, so the driver must still be alive here, and no pull or
    // push can be using this stream once the lock is obtained.
    ~Stream() override {
        std::lock_guard<std::mutex> guard(m_owner.m_lock);
        auto& streams = m_owner.m_streams;
        streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
    }

    // Matters for inputs alone: they are constructed unstarted and PushInput skips them until this
    // call, while outputs count as started from construction.
    bool Start() override {
        std::lock_guard<std::mutex> guard(m_owner.m_lock);
        m_started = true;
        return true;
    }

    FakeAudioDriver& m_owner;
    const bool m_input;
    bool m_started;  // guarded by the owner's lock
    const std::function<void(uint8_t*, std::size_t)> m_fill;
    const std::function<void(const uint8_t*, std::size_t)> m_deliver;
};

FakeAudioDriver::~FakeAudioDriver() {
    assert(m_streams.empty() && "every stream is destroyed before its driver");
}

std::unique_ptr<IAudioStream> FakeAudioDriver::OpenOutput(
    const WAVEFORMATEX& format, std::function<void(uint8_t*, std::size_t)> fill) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Logged before the failure check, so a refused open still leaves a record, with its failed
    // flag set.
    m_opens.push_back(OpenRecord{format, false, m_failOpens});
    if (m_failOpens) {
        return nullptr;
    }
    auto stream = std::make_unique<Stream>(*this, false, std::move(fill), nullptr);
    m_streams.push_back(stream.get());
    return stream;
}

std::unique_ptr<IAudioStream> FakeAudioDriver::OpenInput(
    const WAVEFORMATEX& format, std::function<void(const uint8_t*, std::size_t)> deliver) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_opens.push_back(OpenRecord{format, true, m_failOpens});
    if (m_failOpens) {
        return nullptr;
    }
    auto stream = std::make_unique<Stream>(*this, true, nullptr, std::move(deliver));
    m_streams.push_back(stream.get());
    return stream;
}

// Searches backwards, so the newest output still alive wins; when it is destroyed, the one opened
// before it takes over.
std::vector<uint8_t> FakeAudioDriver::PullOutput(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = std::find_if(m_streams.rbegin(), m_streams.rend(),
                           [](const Stream* s) { return !s->m_input; });
    if (it == m_streams.rend()) {
        return {};
    }
    // Not zeros, so a fill that leaves bytes unwritten shows.
    std::vector<uint8_t> out(bytes, 0xA5);
    (*it)->m_fill(out.data(), out.size());
    return out;
}

// Goes by order of opening among started inputs: with A opened before B and just A started, A gets
// the data; once B starts too, B does.
bool FakeAudioDriver::PushInput(const uint8_t* data, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = std::find_if(m_streams.rbegin(), m_streams.rend(),
                           [](const Stream* s) { return s->m_input && s->m_started; });
    if (it == m_streams.rend()) {
        return false;
    }
    (*it)->m_deliver(data, bytes);
    return true;
}

void FakeAudioDriver::SetFailOpens(bool fail) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_failOpens = fail;
}

// Returns a copy, so the caller can inspect it without the lock while further opens are logged.
std::vector<FakeAudioDriver::OpenRecord> FakeAudioDriver::Opens() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_opens;
}

std::size_t FakeAudioDriver::OpenOutputs() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::count_if(m_streams.begin(), m_streams.end(),
                         [](const Stream* s) { return !s->m_input; });
}

std::size_t FakeAudioDriver::OpenInputs() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::count_if(m_streams.begin(), m_streams.end(),
                         [](const Stream* s) { return s->m_input; });
}

}  // namespace platform
