#pragma once
// A device event sink that records every call, for the link's tests. Thread-safe: the worker
// records, the test thread waits and reads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "link/CVelkDlgBase.h"
#include "link/LinkReadBatch.h"

namespace linktest {

struct SinkCall {
    // The last two only when the sink is also the link's read batch.
    enum class Op { LinkClosed, AudioMode, AudioData, Volume, DisplayData, BatchBegin, BatchEnd };
    Op op = Op::LinkClosed;
    uint16_t value = 0;  // mode, volume word or line number
    std::vector<uint8_t> bytes;
    int32_t count = 0;

    friend bool operator==(const SinkCall&, const SinkCall&) = default;
    friend std::ostream& operator<<(std::ostream& out, const SinkCall& call) {
        static const char* const kNames[] = {"LinkClosed",  "AudioMode",  "AudioData", "Volume",
                                             "DisplayData", "BatchBegin", "BatchEnd"};
        return out << kNames[static_cast<int>(call.op)] << "(value=" << call.value
                   << ", count=" << call.count << ")";
    }
};

class RecordingSink : public CVelkDlgBase, public ILinkReadBatch {
  public:
    void OnReadBatchBegin() override { Record({SinkCall::Op::BatchBegin, 0, {}, 0}); }
    void OnReadBatchEnd() override { Record({SinkCall::Op::BatchEnd, 0, {}, 0}); }
    void OnLinkClosed() override { Record({SinkCall::Op::LinkClosed, 0, {}, 0}); }
    void OnAudioMode(uint16_t mode) override { Record({SinkCall::Op::AudioMode, mode, {}, 0}); }
    void OnAudioData(const uint8_t* pcm, int32_t count) override {
        Record({SinkCall::Op::AudioData, 0, Copy(pcm, count), count});
    }
    void OnVolume(uint16_t volume) override { Record({SinkCall::Op::Volume, volume, {}, 0}); }
    void OnDisplayData(uint8_t line, const uint8_t* pixels, int32_t count) override {
        if (onDisplay) {
            onDisplay();
        }
        Record({SinkCall::Op::DisplayData, line, Copy(pixels, count), count});
    }

    std::vector<SinkCall> Calls() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    int Count(SinkCall::Op op) const {
        std::lock_guard<std::mutex> lock(m_lock);
        int n = 0;
        for (const SinkCall& call : m_calls) {
            n += call.op == op ? 1 : 0;
        }
        return n;
    }
    // True once at least n calls of op were recorded, within timeoutMs.
    bool WaitFor(SinkCall::Op op, int n, int32_t timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            int seen = 0;
            for (const SinkCall& call : m_calls) {
                seen += call.op == op ? 1 : 0;
            }
            return seen >= n;
        });
    }

    // True once done(calls) holds, within timeoutMs.
    bool WaitUntil(const std::function<bool(const std::vector<SinkCall>&)>& done,
                   int32_t timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return done(m_calls); });
    }

    // Runs on the worker inside OnDisplayData, before the call is recorded.
    std::function<void()> onDisplay;

  private:
    static std::vector<uint8_t> Copy(const uint8_t* bytes, int32_t count) {
        // A negative count must never reach a sink; record it without touching the bytes.
        if (count <= 0) {
            return {};
        }
        return std::vector<uint8_t>(bytes, bytes + count);
    }
    void Record(SinkCall call) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_calls.push_back(std::move(call));
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SinkCall> m_calls;
};

}  // namespace linktest
