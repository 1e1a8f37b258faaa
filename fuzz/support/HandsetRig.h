#pragma once
// The real handset window for fuzz targets: built once per process on the null platform with
// the fake sound system, its link going to a gateway that lives in the same process on a
// loopback address of its own. The window's worker runs the real supervisor, link, reader and
// dispatch; the target plays the gateway and the user-interface thread.
//
// The rig is never torn down: the window's worker keeps its connection until the process ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/CSIPPHONEDlg.h"
#include "platform/null/FakeAudio.h"
#include "platform/null/NullPlatform.h"

namespace fuzzrig {

using Bytes = std::vector<uint8_t>;

// One connection of the window's link, seen from the gateway's side. Reading never waits on the
// window; every wait pumps the window's messages, so that nothing the window posts piles up.
class GatewayConnection {
  public:
    explicit GatewayConnection(int fd) : m_fd(fd) {}
    ~GatewayConnection();
    GatewayConnection(const GatewayConnection&) = delete;
    GatewayConnection& operator=(const GatewayConnection&) = delete;

    // Writes all of bytes unless the link ends the connection first; what the link sends
    // meanwhile is kept. False once the connection is gone.
    bool Write(const uint8_t* bytes, std::size_t count);
    bool Write(const Bytes& bytes) { return Write(bytes.data(), bytes.size()); }
    // Takes what the link has sent so far, without waiting.
    void Drain();
    // Ends the gateway's direction of the stream; the link reads what was sent, then the end.
    void EndStream();
    // Waits until the link has closed its end, for at most timeoutMs. False on timeout.
    bool WaitForEnd(int timeoutMs);
    // Waits until a whole frame of the kind has come, for at most timeoutMs. False on timeout
    // or when the connection ends first.
    bool WaitForFrame(uint8_t kind, int timeoutMs);
    bool Ended() const { return m_ended; }

    // Everything the link sent on this connection.
    const Bytes& Received() const { return m_received; }
    // Forgets what was received; a frame cut by the end of the last read stays.
    void ConsumeWholeFrames();

  private:
    int m_fd;
    bool m_ended = false;
    Bytes m_received;
};

// Describes the first fault in a stream the handset wrote, "" when every frame is whole and of a
// kind and size the handset sends. A frame cut by the end of the stream is allowed only when
// allowCutTail is set (a connection torn down in the middle of a send).
std::string CheckHandsetFrames(const Bytes& stream, bool allowCutTail);

// The null platform's window, except that the window's paint (WM_FW_PAINTDUE, posted once for
// everything invalidated until it runs) is held back until ReleasePaint. Every paint stretches
// the whole display, the same work whatever it shows; held, an input pays for it once instead of
// at every pump, and the same code draws.
class PaintHoldingBackend : public platform::NullBackend {
  public:
    using NullBackend::NullBackend;
    bool PeekMessage(MSG& out) override;
    void WaitMessage(MSG& out) override;
    // Posts the held paint again, if one is held, and lets it through. User-interface thread.
    void ReleasePaint();

  private:
    bool Hold(const MSG& msg);
    bool m_paintHeld = false;
    bool m_letPaintThrough = false;
};

// Makes PaintHoldingBackends.
class PaintHoldingPlatform : public platform::NullPlatform {
  public:
    std::unique_ptr<IWindowBackend> CreateWindowBackend() override;
    PaintHoldingBackend* Backend() const { return m_backend; }

  private:
    PaintHoldingBackend* m_backend = nullptr;
};

class HandsetRig {
  public:
    struct Options {
        // Opens the control channel in a private runtime directory.
        bool controlChannel = false;
    };

    // Built on the first call; later calls return the same rig (their options must agree).
    static HandsetRig& Get(const Options& options);

    CSIPPHONEDlg& Dlg() { return *m_dlg; }
    platform::FakeAudioDriver& Audio() { return *m_audio; }
    // The window's messages, as the user-interface thread would take them, but for its paint,
    // which waits for PumpAndPaint.
    void Pump();
    // Pump, then the paint of everything invalidated since the last one.
    void PumpAndPaint();

    // The link's next connection, once its ConnectRequest has arrived. Aborts when the link
    // does not come back within 10 s: the window would be stuck.
    std::unique_ptr<GatewayConnection> AcceptLink();

    // Called once an input while the worker waits for the gateway. When nothing is open, swaps
    // in a fresh fake sound system, so that the next input meets one as a new process does (it
    // records every open, and a long run would otherwise grow).
    void RenewAudioWhenIdle();

    // Open descriptors of the process.
    static int OpenDescriptors();
    const std::string& RuntimeDirectory() const { return m_runtimeDir; }

  private:
    explicit HandsetRig(const Options& options);
    bool Listen();

    Options m_options;
    PaintHoldingPlatform m_platform;
    platform::FakeAudioDriver* m_audio = nullptr;
    std::string m_workDir;
    std::string m_runtimeDir;
    std::string m_address;
    int m_listenFd = -1;
    CSIPPHONEDlg* m_dlg = nullptr;
};

// Stops the process with a message: a fuzz finding that is no sanitizer report.
[[noreturn]] void Fail(const std::string& what);

}  // namespace fuzzrig
