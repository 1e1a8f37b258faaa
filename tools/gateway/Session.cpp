#include "tools/gateway/Session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "link/FrameText.h"
#include "link/WireFormat.h"
#include "platform/Clock.h"
#include "tools/gateway/RoundTrip.h"

namespace gateway {

namespace {

// The picture is drawn again this often while nothing else changes it (clock, call timer).
constexpr uint64_t kRedrawPeriodMs = 100;
constexpr int32_t kIdleWaitMs = 100;
// While connections wait for their ConnectRequest, how often all of them are looked at (the
// newest is waited on).
constexpr int32_t kWaitingPollMs = 20;
// Connections accepted in one pass before the waiting ones are read.
constexpr int kAcceptsPerPass = 64;
// While the handset takes no output and its input is left unread, how often the socket is
// looked at again.
constexpr uint32_t kBackPressurePollMs = 10;
constexpr std::size_t kStatusValueOffset = 22;

std::string Format(std::time_t wall, const char* format) {
    // The gateway draws on one thread only, so the shared result of localtime is safe here.
    const std::tm* local = std::localtime(&wall);
    char text[32];
    // strftime returns 0 when the result does not fit, and the buffer's content is then
    // unspecified, so an empty string is returned in its place.
    return local != nullptr && std::strftime(text, sizeof text, format, local) > 0 ? text : "";
}

std::string DateText(std::time_t wall) {
    // %d pads with a zero, which is dropped: "05" becomes "5", while "18" stays.
    std::string day = Format(wall, "%d");
    if (day.size() == 2 && day[0] == '0') {
        day.erase(0, 1);
    }
    return Format(wall, "%a ") + day + Format(wall, " %B");
}

}  // namespace

Clocks SystemClocks() {
    // Intervals are measured on the steady clock, so setting the system's time does not disturb
    // them; the wall clock serves the displayed time and date.
    return {
        [] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
        },
        [] { return std::time(nullptr); }};
}

// A connection that has not yet sent its ConnectRequest.
struct Gateway::Waiting {
    Waiting(std::shared_ptr<platform::TcpSocket> s, const Limits& limits, uint64_t nowMs)
        : socket(std::move(s)), watch(limits, nowMs) {}

    std::shared_ptr<platform::TcpSocket> socket;
    StreamReader reader;
    ConnectionWatch watch;
    std::vector<uint8_t> connectRequest;  // once it came, the message itself
};

// One handset's connection: its stream, what its display shows, its sound.
class Gateway::Connection {
  public:
    Connection(Gateway& gateway, Waiting&& handset)
        : m_gateway(gateway),
          m_socket(std::move(handset.socket)),
          m_reader(std::move(handset.reader)),
          m_watch(handset.watch),
          m_connectRequest(std::move(handset.connectRequest)),
          m_writer(gateway.m_trace),
          m_sound(gateway.m_phone.Volume()),
          m_connectedMs(gateway.m_clocks.steadyMs()) {}

    void Serve();

  private:
    // False once the connection is over.
    bool Receive(uint64_t nowMs);
    // Hands on the whole messages the reader holds; false when the stream broke.
    bool Drain(uint64_t nowMs, std::size_t received);
    // Moves the interface's time on and sends what it made; false when the connection failed.
    bool Step(uint64_t nowMs);
    // Writes what the system takes of the outbox; false when the connection failed.
    bool Send(uint64_t nowMs);
    void Handle(const std::vector<uint8_t>& message, uint64_t nowMs);
    void Apply(const Effect& effect, uint64_t nowMs);
    void Redraw(uint64_t nowMs);
    void RefuseOthers();
    // Writes out the counted repeats, so that the line that ends the connection comes last.
    void Ending(uint64_t nowMs) { m_gateway.m_lines.Flush(nowMs); }

    Gateway& m_gateway;
    Phone& m_phone = m_gateway.m_phone;
    std::shared_ptr<platform::TcpSocket> m_socket;
    StreamReader m_reader;
    ConnectionWatch m_watch;
    std::vector<uint8_t> m_connectRequest;
    FrameWriter m_writer;
    // Bytes [m_outAt, end) wait for the handset to take them.
    std::vector<uint8_t> m_out;
    std::size_t m_outAt = 0;
    DisplaySync m_display;
    Sound m_sound;
    RoundTrip m_roundTrip;  // probes while the diagnostics screen shows
    const uint64_t m_connectedMs;
    uint32_t m_framesIn = 0;
    // The figures the diagnostics screen shows, taken once a second so that showing them does
    // not change them on every frame.
    uint32_t m_shownSecond = UINT32_MAX;
    uint32_t m_shownIn = 0;
    uint32_t m_shownOut = 0;
    std::string m_shownTrip = "--";
    uint32_t m_drawnRevision = UINT32_MAX;
    uint64_t m_drawnMs = 0;
};

void Gateway::Connection::Serve() {
    uint64_t nowMs = m_gateway.m_clocks.steadyMs();
    ++m_framesIn;
    Handle(m_connectRequest, nowMs);
    bool open = Drain(nowMs, 0) && Step(nowMs);
    while (open) {
        nowMs = m_gateway.m_clocks.steadyMs();
        RefuseOthers();
        const Verdict verdict = m_watch.Check(nowMs);
        if (verdict != Verdict::Keep) {
            Ending(nowMs);
            m_gateway.Log("handset dropped: %s", Describe(verdict, m_gateway.m_limits).c_str());
            break;
        }
        int32_t waitMs = kIdleWaitMs;
        for (const int32_t other : {m_sound.WaitMs(nowMs), m_watch.WaitMs(nowMs)}) {
            if (other >= 0) {
                waitMs = std::min(waitMs, other);
            }
        }
        const int ready = m_socket->WaitIo(m_outAt < m_out.size(), waitMs);
        if (ready < 0) {
            Ending(nowMs);
            m_gateway.Log("handset left");
            break;
        }
        if ((ready & platform::kIoReadable) != 0) {
            if (m_watch.MayProduce()) {
                if (!Receive(nowMs)) {
                    break;
                }
            } else if ((ready & platform::kIoWritable) == 0) {
                // Its input stays unread while it takes none of its output (so its own sends
                // wait in turn); the socket is looked at again shortly.
                platform::SleepMs(kBackPressurePollMs);
            }
        }
        if (m_gateway.m_stop.load()) {
            break;
        }
        open = Step(m_gateway.m_clocks.steadyMs());
    }
    // Whatever the connection's end left waiting (a hang-up) has no handset to go to.
    m_phone.OnConnectionLost(m_gateway.m_clocks.steadyMs());
    m_phone.TakeEffects();
}

bool Gateway::Connection::Step(uint64_t nowMs) {
    m_phone.Tick(nowMs);
    for (const Effect& effect : m_phone.TakeEffects()) {
        Apply(effect, nowMs);
    }
    m_sound.Pump(nowMs, m_writer);
    if (m_watch.MayProduce()) {
        m_roundTrip.Pump(nowMs, m_phone.Current() == Screen::Diagnostics, m_writer);
        Redraw(nowMs);
    }
    if (!Send(nowMs)) {
        Ending(nowMs);
        m_gateway.Log("handset left (a send failed)");
        return false;
    }
    m_gateway.m_lines.Tick(nowMs);
    return true;
}

bool Gateway::Connection::Receive(uint64_t nowMs) {
    uint8_t buffer[4096];
    const int32_t got = m_socket->ReceiveNow(buffer, sizeof buffer);
    if (got == platform::kNothingYet) {
        return true;
    }
    if (got <= 0) {
        Ending(nowMs);
        m_gateway.Log("handset left");
        return false;
    }
    m_reader.Push(buffer, static_cast<std::size_t>(got));
    return Drain(m_gateway.m_clocks.steadyMs(), static_cast<std::size_t>(got));
}

bool Gateway::Connection::Drain(uint64_t nowMs, std::size_t received) {
    std::size_t frames = 0;
    std::size_t frameBytes = 0;
    while (auto message = m_reader.Next()) {
        ++m_framesIn;
        ++frames;
        frameBytes += wire::kLengthWordSize + message->size();
        m_gateway.TraceIn(*message);
        Handle(*message, nowMs);
    }
    m_watch.OnReceived(nowMs, received, frames, frameBytes);
    if (m_reader.Broken()) {
        Ending(nowMs);
        m_gateway.Log("handset sent a length word below 12; the stream cannot be read on: closing");
        return false;
    }
    return true;
}

bool Gateway::Connection::Send(uint64_t nowMs) {
    std::vector<uint8_t>& made = m_writer.Bytes();
    if (m_outAt == m_out.size()) {
        // Nothing waits: the new frames become the outbox without a copy.
        m_out.clear();
        m_outAt = 0;
        m_out.swap(made);
    } else if (!made.empty()) {
        m_out.insert(m_out.end(), made.begin(), made.end());
        m_writer.Clear();
    }
    bool took = false;
    while (m_outAt < m_out.size()) {
        const platform::ConstBuffer part{m_out.data() + m_outAt, m_out.size() - m_outAt};
        const int64_t sent = m_socket->SendNow(&part, 1);
        if (sent < 0) {
            return false;
        }
        if (sent == 0) {
            break;
        }
        m_outAt += static_cast<std::size_t>(sent);
        took = true;
    }
    if (m_outAt == m_out.size()) {
        m_out.clear();
        m_outAt = 0;
    } else if (m_outAt >= m_out.size() / 2) {
        m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_outAt));
        m_outAt = 0;
    }
    m_watch.OnOutput(nowMs, m_out.size() - m_outAt, took);
    return true;
}

void Gateway::Connection::Handle(const std::vector<uint8_t>& message, uint64_t nowMs) {
    const std::size_t size = message.size();
    const uint8_t* m = message.data();
    switch (m[wire::kKindOffset]) {
        case wire::kKindConnect:
            m_gateway.Log("handset connected");
            m_writer.ConnectNotice();
            m_display.Forget();
            m_drawnRevision = UINT32_MAX;
            break;
        case wire::kKindKey:
            if (size >= wire::kValueOffset + 2) {
                const uint16_t mask = wire::GetU16(m + wire::kValueOffset);
                if (mask != 0) {
                    m_gateway.Log("key %d (mask 0x%04X)", __builtin_ctz(mask), mask);
                }
                m_phone.OnKey(mask, nowMs);
            }
            break;
        case wire::kKindAudio:
            if (m[wire::kSubKindOffset] == wire::kSubAudioData && size >= wire::kAudioPcmOffset) {
                m_sound.OnUpload(m + wire::kAudioPcmOffset, size - wire::kAudioPcmOffset, m_writer);
            }
            break;
        case wire::kKindStatus:
            if (size >= wire::kStatusRecordSize) {
                std::array<uint8_t, wire::kStatusRecordSize> record{};
                std::copy(m, m + wire::kStatusRecordSize, record.begin());
                m_gateway.Log("status report, flag word 0x%04X",
                              wire::GetU16(m + kStatusValueOffset));
                m_phone.OnStatusReport(record, nowMs);
            }
            break;
        case wire::kKindProbe:
            m_roundTrip.OnReply(nowMs);
            break;
        default:
            break;  // nothing else asks for an answer
    }
}

void Gateway::Connection::Apply(const Effect& effect, uint64_t nowMs) {
    switch (effect.kind) {
        case Effect::Kind::KeyTone:
            m_sound.KeyTone(effect.value, nowMs, m_writer);
            break;
        case Effect::Kind::StartCall:
            m_gateway.Log("calling %s", m_phone.CallNumber().c_str());
            m_sound.StartRingBack(effect.value, nowMs, m_writer);
            break;
        case Effect::Kind::Answer:
            m_gateway.Log("call answered");
            m_sound.Answer(m_writer);
            break;
        case Effect::Kind::HangUp:
            m_gateway.Log("call ended");
            m_sound.HangUp(m_writer);
            break;
        case Effect::Kind::SetVolume:
            m_gateway.Log("volume %d", effect.value);
            m_sound.SetVolume(effect.value, m_writer);
            break;
        case Effect::Kind::RequestStatus:
            m_writer.StatusRequest();
            break;
    }
}

void Gateway::Connection::Redraw(uint64_t nowMs) {
    if (m_phone.Revision() == m_drawnRevision && nowMs - m_drawnMs < kRedrawPeriodMs) {
        return;
    }
    const auto second = static_cast<uint32_t>((nowMs - m_connectedMs) / 1000);
    if (second != m_shownSecond) {
        m_shownSecond = second;
        m_shownIn = m_framesIn;
        m_shownOut = m_writer.Frames();
        m_shownTrip = m_roundTrip.Text(nowMs);
    }
    const std::time_t wall = m_gateway.m_clocks.wall();
    ScreenContext context;
    context.clock = Format(wall, "%H:%M");
    context.date = DateText(wall);
    context.nowMs = nowMs;
    context.linkSeconds = second;
    context.framesIn = m_shownIn;
    context.framesOut = m_shownOut;
    context.roundTrip = m_shownTrip;
    context.listenAddress =
        m_gateway.m_options.addressText + ":" + std::to_string(m_gateway.m_options.port);
    Canvas picture;
    DrawScreen(m_phone, context, picture);
    m_display.Update(picture, m_writer);
    m_drawnRevision = m_phone.Revision();
    m_drawnMs = nowMs;
}

void Gateway::Connection::RefuseOthers() {
    while (std::shared_ptr<platform::TcpSocket> other = m_gateway.m_listener->Accept(0)) {
        m_gateway.Log("refused a second handset: one is being served");
        other->Shutdown();
    }
}

Gateway::Gateway(const Options& options, std::FILE* log, std::FILE* trace, Clocks clocks,
                 const Limits& limits)
    : m_options(options),
      m_log(log),
      m_trace(trace),
      m_clocks(std::move(clocks)),
      m_limits(limits),
      m_lines([log](const std::string& line) {
          std::fputs(line.c_str(), log);
          std::fputc('\n', log);
          std::fflush(log);
      }),
      m_phone(!options.silent) {}

void Gateway::Log(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_lines.Write(format, text, m_clocks.steadyMs());
}

void Gateway::TraceIn(const std::vector<uint8_t>& message) const {
    if (m_trace != nullptr) {
        std::fprintf(
            m_trace, "%s\n",
            wire::DescribeFrame(wire::FrameDirection::FromHandset, message.data(), message.size())
                .c_str());
    }
}

bool Gateway::Listen(std::string& error) {
    std::unique_ptr<platform::TcpListener> listener = ListenAt(m_options, error);
    const bool listening = listener != nullptr;
    // Stop may come from another thread (a signal's watcher) at any time.
    std::lock_guard<std::mutex> guard(m_lock);
    m_listener = std::move(listener);
    return listening;
}

uint16_t Gateway::Port() const {
    return m_listener ? m_listener->LocalPort() : 0;
}

void Gateway::Run() {
    WaitingList waiting;
    while (!m_stop.load()) {
        std::unique_ptr<Waiting> handset = Admit(waiting);
        if (!handset) {
            continue;
        }
        for (const std::unique_ptr<Waiting>& other : waiting) {
            Log("refused a second handset: one is being served");
            other->socket->Shutdown();
        }
        waiting.clear();
        Serve(std::move(handset));
    }
    for (const std::unique_ptr<Waiting>& other : waiting) {
        other->socket->Shutdown();
    }
    // The last counts of repeated lines.
    m_lines.Flush(m_clocks.steadyMs());
}

std::unique_ptr<Gateway::Waiting> Gateway::Admit(WaitingList& waiting) {
    while (!m_stop.load()) {
        uint64_t nowMs = m_clocks.steadyMs();
        std::shared_ptr<platform::TcpSocket> socket;
        if (waiting.empty()) {
            socket = m_listener->Accept(m_lines.WaitMs(nowMs));
        } else {
            // The newest is the likeliest to be a handset whose ConnectRequest is on its way.
            waiting.back()->socket->WaitReadable(kWaitingPollMs);
            socket = m_listener->Accept(0);
        }
        nowMs = m_clocks.steadyMs();
        for (int taken = 0; socket;
             socket = ++taken < kAcceptsPerPass ? m_listener->Accept(0) : nullptr) {
            if (waiting.size() >= m_limits.maxWaiting) {
                Log("closed the longest-waiting connection for a newer one: %zu wait at most",
                    m_limits.maxWaiting);
                waiting.front()->socket->Shutdown();
                waiting.erase(waiting.begin());
            }
            waiting.push_back(std::make_unique<Waiting>(socket, m_limits, nowMs));
            // A handset's ConnectRequest has usually come with its connection.
            switch (Hear(*waiting.back(), nowMs)) {
                case Heard::ConnectRequest: {
                    std::unique_ptr<Waiting> handset = std::move(waiting.back());
                    waiting.pop_back();
                    return handset;
                }
                case Heard::Gone:
                    waiting.back()->socket->Shutdown();
                    waiting.pop_back();
                    break;
                case Heard::Waits:
                    break;
            }
        }
        for (auto it = waiting.begin(); it != waiting.end();) {
            const Heard heard = Hear(**it, nowMs);
            if (heard == Heard::ConnectRequest) {
                std::unique_ptr<Waiting> handset = std::move(*it);
                waiting.erase(it);
                return handset;
            }
            if (heard == Heard::Gone) {
                (*it)->socket->Shutdown();
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        m_lines.Tick(nowMs);
    }
    return nullptr;
}

Gateway::Heard Gateway::Hear(Waiting& waiting, uint64_t nowMs) {
    uint8_t buffer[4096];
    const int32_t got = waiting.socket->ReceiveNow(buffer, sizeof buffer);
    if (got == 0 || got == -1) {
        Log("a connection ended before its ConnectRequest");
        return Heard::Gone;
    }
    if (got > 0) {
        waiting.reader.Push(buffer, static_cast<std::size_t>(got));
        std::size_t frames = 0;
        std::size_t frameBytes = 0;
        bool greeted = false;
        // Until its ConnectRequest a connection is no handset: what it sends before is dropped.
        while (!greeted) {
            std::optional<std::vector<uint8_t>> message = waiting.reader.Next();
            if (!message) {
                break;
            }
            ++frames;
            frameBytes += wire::kLengthWordSize + message->size();
            TraceIn(*message);
            if ((*message)[wire::kKindOffset] == wire::kKindConnect) {
                greeted = true;
                waiting.connectRequest = std::move(*message);
            }
        }
        waiting.watch.OnReceived(nowMs, static_cast<std::size_t>(got), frames, frameBytes);
        if (greeted) {
            waiting.watch.OnConnectRequest();
            return Heard::ConnectRequest;
        }
        if (waiting.reader.Broken()) {
            Log("closed a waiting connection: a length word below 12 before its ConnectRequest");
            return Heard::Gone;
        }
    }
    const Verdict verdict = waiting.watch.Check(nowMs);
    if (verdict != Verdict::Keep) {
        Log("closed a waiting connection: %s", Describe(verdict, m_limits).c_str());
        return Heard::Gone;
    }
    return Heard::Waits;
}

void Gateway::Serve(std::unique_ptr<Waiting> handset) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_current = handset->socket;
    }
    if (!m_stop.load()) {
        if (m_options.fresh) {
            m_phone = Phone(!m_options.silent);
        }
        Connection(*this, std::move(*handset)).Serve();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_current.reset();
}

void Gateway::Stop() {
    m_stop.store(true);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_listener) {
        m_listener->Shutdown();
    }
    if (m_current) {
        m_current->Shutdown();
    }
}

}  // namespace gateway
