#pragma once
// Small pieces that tests of the control channel and the window share: a runtime directory of
// the test's own, environment variables set for a while, and pumping a window's messages until a
// condition holds.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// XDG_RUNTIME_DIR points at a fresh directory for the object's life; the old value comes back
// and the directory goes at the end. Empty Path() when the directory could not be made.
class ScopedRuntimeDir {
  public:
    explicit ScopedRuntimeDir(const char* prefix = "quibb-test") {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
            m_old = old;
        }
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
            setenv("XDG_RUNTIME_DIR", m_path.c_str(), 1);
        }
    }
    ~ScopedRuntimeDir() {
        if (m_old) {
            setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
    ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;

    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
    std::optional<std::string> m_old;
};

// Environment variables set for a while: Restore, or the end of the object, puts back what each
// held before (or unsets it).
class SavedEnvironment {
  public:
    SavedEnvironment() = default;
    ~SavedEnvironment() { Restore(); }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

    // Sets name to value; a null value unsets it.
    void Set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    void Set(const std::string& name, const std::string& value) { Set(name, value.c_str()); }
    void Restore() {
        // Backwards, so that a variable set twice ends as it was before the first.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
        m_saved.clear();
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Pumps window's messages until done() holds (true) or five seconds pass (false).
template <typename Window>
bool PumpUntil(Window& window, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        window.PumpMessages();
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace testsupport
