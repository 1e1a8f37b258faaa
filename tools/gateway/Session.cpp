#include "tools/gateway/Session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "link/FrameText.h"
#include "link/WireFormat.h"
#include "tools/gateway/RoundTrip.h"

namespace gateway {

namespace {

// The picture is drawn again this often while nothing else changes it (clock, call timer).
constexpr uint64_t kRedrawPeriodMs = 100;
constexpr int32_t kIdleWaitMs = 100;
constexpr std::size_t kStatusValueOffset = 22;

std::string Format(std::time_t wall, const char* format) {
    // The gateway draws on one thread only, so the shared result of localtime is safe here.
    const std::tm* local = std::localtime(&wall);
    char text[32];
    return local != nullptr && std::strftime(text, sizeof text, format, local) > 0 ? text : "";
}

std::string DateText(std::time_t wall) {
    std::string day = Format(wall, "%d");
    if (day.size() == 2 && day[0] == '0') {
        day.erase(0, 1);
    }
    return Format(wall, "%a ") + day + Format(wall, " %B");
}

}  // namespace

Clocks SystemClocks() {
    return {
        [] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
        },
        [] { return std::time(nullptr); }};
}

// One handset's connection: its stream, what its display shows, its sound.
class Gateway::Connection {
  public:
    Connection(Gateway& gateway, std::shared_ptr<platform::TcpSocket> socket)
        : m_gateway(gateway),
          m_socket(std::move(socket)),
          m_writer(gateway.m_trace),
          m_sound(gateway.m_phone.Volume()),
          m_connectedMs(gateway.m_clocks.steadyMs()) {}

    void Serve();

  private:
    // The compiler checks each call's arguments against its format.
    __attribute__((format(printf, 2, 3))) void Log(const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::vfprintf(m_gateway.m_log, format, args);
        va_end(args);
        std::fputc('\n', m_gateway.m_log);
        std::fflush(m_gateway.m_log);
    }
    // False once the connection is over.
    bool Receive();
    void Handle(const std::vector<uint8_t>& message, uint64_t nowMs);
    void Apply(const Effect& effect, uint64_t nowMs);
    void Redraw(uint64_t nowMs);
    void RefuseOthers();

    Gateway& m_gateway;
    Phone& m_phone = m_gateway.m_phone;
    std::shared_ptr<platform::TcpSocket> m_socket;
    StreamReader m_reader;
    FrameWriter m_writer;
    DisplaySync m_display;
    Sound m_sound;
    RoundTrip m_roundTrip;  // probes while the diagnostics screen shows
    const uint64_t m_connectedMs;
    bool m_greeted = false;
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
    for (;;) {
        uint64_t nowMs = m_gateway.m_clocks.steadyMs();
        RefuseOthers();
        const int32_t soundWait = m_sound.WaitMs(nowMs);
        const int32_t waitMs = soundWait < 0 ? kIdleWaitMs : std::min(soundWait, kIdleWaitMs);
        if (m_socket->WaitReadable(waitMs) && !Receive()) {
            break;
        }
        if (m_gateway.m_stop.load()) {
            break;
        }
        nowMs = m_gateway.m_clocks.steadyMs();
        m_phone.Tick(nowMs);
        for (const Effect& effect : m_phone.TakeEffects()) {
            Apply(effect, nowMs);
        }
        m_sound.Pump(nowMs, m_writer);
        if (m_greeted) {
            m_roundTrip.Pump(nowMs, m_phone.Current() == Screen::Diagnostics, m_writer);
            Redraw(nowMs);
        }
        if (!m_writer.Bytes().empty()) {
            if (!m_socket->SendAll(m_writer.Bytes().data(), m_writer.Bytes().size())) {
                Log("handset left (a send failed)");
                break;
            }
            m_writer.Clear();
        }
    }
    // Whatever the connection's end left waiting (a hang-up) has no handset to go to.
    m_phone.OnConnectionLost(m_gateway.m_clocks.steadyMs());
    m_phone.TakeEffects();
}

bool Gateway::Connection::Receive() {
    uint8_t buffer[4096];
    const int32_t got = m_socket->Receive(buffer, sizeof buffer);
    if (got <= 0) {
        Log("handset left");
        return false;
    }
    m_reader.Push(buffer, static_cast<std::size_t>(got));
    const uint64_t nowMs = m_gateway.m_clocks.steadyMs();
    while (auto message = m_reader.Next()) {
        ++m_framesIn;
        if (m_gateway.m_trace != nullptr) {
            std::fprintf(m_gateway.m_trace, "%s\n",
                         wire::DescribeFrame(wire::FrameDirection::FromHandset, message->data(),
                                             message->size())
                             .c_str());
        }
        Handle(*message, nowMs);
    }
    if (m_reader.Broken()) {
        Log("handset sent a length word below 12; the stream cannot be read on: closing");
        return false;
    }
    return true;
}

void Gateway::Connection::Handle(const std::vector<uint8_t>& message, uint64_t nowMs) {
    const std::size_t size = message.size();
    const uint8_t* m = message.data();
    switch (m[wire::kKindOffset]) {
        case wire::kKindConnect:
            Log("handset connected");
            m_greeted = true;
            m_writer.ConnectNotice();
            m_display.Forget();
            m_drawnRevision = UINT32_MAX;
            break;
        case wire::kKindKey:
            if (size >= wire::kValueOffset + 2) {
                const uint16_t mask = wire::GetU16(m + wire::kValueOffset);
                if (mask != 0) {
                    Log("key %d (mask 0x%04X)", __builtin_ctz(mask), mask);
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
                Log("status report, flag word 0x%04X", wire::GetU16(m + kStatusValueOffset));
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
            Log("calling %s", m_phone.CallNumber().c_str());
            m_sound.StartRingBack(effect.value, nowMs, m_writer);
            break;
        case Effect::Kind::Answer:
            Log("call answered");
            m_sound.Answer(m_writer);
            break;
        case Effect::Kind::HangUp:
            Log("call ended");
            m_sound.HangUp(m_writer);
            break;
        case Effect::Kind::SetVolume:
            Log("volume %d", effect.value);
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
        Log("refused a second handset: one is being served");
        other->Shutdown();
    }
}

Gateway::Gateway(const Options& options, std::FILE* log, std::FILE* trace, Clocks clocks)
    : m_options(options),
      m_log(log),
      m_trace(trace),
      m_clocks(std::move(clocks)),
      m_phone(!options.silent) {}

bool Gateway::Listen(std::string& error) {
    m_listener = ListenAt(m_options, error);
    return m_listener != nullptr;
}

void Gateway::Run() {
    while (!m_stop.load()) {
        std::shared_ptr<platform::TcpSocket> socket = m_listener->Accept(-1);
        if (!socket) {
            continue;
        }
        Serve(socket);
    }
}

void Gateway::Serve(const std::shared_ptr<platform::TcpSocket>& socket) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_current = socket;
    }
    if (!m_stop.load()) {
        Connection(*this, socket).Serve();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_current.reset();
}

void Gateway::Stop() {
    m_stop.store(true);
    if (m_listener) {
        m_listener->Shutdown();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_current) {
        m_current->Shutdown();
    }
}

}  // namespace gateway
