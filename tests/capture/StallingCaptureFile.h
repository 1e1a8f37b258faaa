#pragma once
// A capture file in memory whose Append can be held, as a slow or hung disk holds a write, or
// made to fail, as on a full disk.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CaptureFile.h"

namespace capturetest {

class StallingCaptureFile final : public platform::CaptureFile {
  public:
    ~StallingCaptureFile() override { Release(); }

    // From now on each Append waits until Release.
    void Hold() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_held = false;
        }
        m_changed.notify_all();
    }
    // True once an Append waits for Release, within timeoutMs.
    bool WaitUntilStalled(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [this] { return m_stalled > 0; });
    }

    // From the appends-th Append on (counted from 0), each fails with error, as on a full disk.
    void FailFrom(uint32_t appends, int error) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_failFrom = appends;
        m_error = error;
    }

    int Append(const void* data, std::size_t size) override {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_held) {
            ++m_stalled;
            m_changed.notify_all();
            m_changed.wait(guard, [this] { return !m_held; });
            --m_stalled;
        }
        if (m_appends >= m_failFrom) {
            ++m_failed;
            return m_error;
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
        ++m_appends;
        return 0;
    }
    const std::string& Path() const override { return m_path; }

    std::vector<uint8_t> Bytes() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bytes;
    }
    uint32_t Appends() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_appends;
    }
    uint32_t Failures() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_failed;
    }

  private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    uint32_t m_stalled = 0;
    uint32_t m_appends = 0;
    uint32_t m_failFrom = UINT32_MAX;
    int m_error = 0;
    uint32_t m_failed = 0;
    std::vector<uint8_t> m_bytes;
    const std::string m_path = "stalling.pcapng";
};

}  // namespace capturetest
