// quibb-gateway: a small demo gateway. Listens on 127.0.0.1:2502 (or --address), serves one
// handset at a time: draws a screen with a clock and the last key pressed, redraws on keys,
// plays a short tone for each key (unless --silent), and asks for the status record now and
// then.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "link/LinkConstants.h"
#include "link/WireFormat.h"
#include "platform/Socket.h"
#include "tools/gateway/DemoScreen.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kPollMs = 100;

// Key tones: 44100 Hz stereo (audio mode 1) in blocks the handset's buffers take.
constexpr uint16_t kToneMode = 1;
constexpr int kToneRate = 44100;
constexpr int kToneMs = 90;
constexpr std::size_t kToneBlockBytes = 544;
// The handset's sound device stays open this long after the last tone, then mode 0 closes it.
constexpr auto kSoundHold = std::chrono::milliseconds(1500);
// Coarse level 5 of 7, no fine step.
constexpr uint16_t kToneVolume = 5 << 5;

// A sine with short ramps at both ends, so it starts and stops without a click.
std::vector<uint8_t> TonePcm(double frequency) {
    const int frames = kToneRate * kToneMs / 1000;
    const int ramp = kToneRate * 8 / 1000;
    std::vector<uint8_t> pcm;
    pcm.reserve(static_cast<std::size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        const double envelope = std::min({1.0, i / double(ramp), (frames - i) / double(ramp)});
        const double value = 9000.0 * envelope * std::sin(2 * M_PI * frequency * i / kToneRate);
        const auto sample = static_cast<uint16_t>(static_cast<int16_t>(std::lround(value)));
        for (int channel = 0; channel < 2; ++channel) {
            pcm.push_back(static_cast<uint8_t>(sample & 0xFF));
            pcm.push_back(static_cast<uint8_t>(sample >> 8));
        }
    }
    return pcm;
}

std::vector<uint8_t> GatewayMessage(uint8_t kind, uint8_t subKind, uint16_t value,
                                    std::size_t messageSize) {
    std::vector<uint8_t> frame(wire::kLengthWordSize + messageSize, 0);
    wire::PutU16(frame.data(), static_cast<uint16_t>(frame.size()));
    uint8_t* message = frame.data() + wire::kLengthWordSize;
    wire::PutU16(message, wire::kMagic);
    message[wire::kKindOffset] = kind;
    message[wire::kSubKindOffset] = subKind;
    wire::PutU16(message + wire::kValueOffset, value);
    return frame;
}

std::string ClockText() {
    const std::time_t now = std::time(nullptr);
    char text[16] = "--:--:--";
    if (const std::tm* local = std::localtime(&now)) {
        std::strftime(text, sizeof text, "%H:%M:%S", local);
    }
    return text;
}

class Session {
  public:
    Session(std::shared_ptr<platform::TcpSocket> connection, int statusPeriodS, bool tones)
        : m_connection(std::move(connection)),
          m_statusPeriod(std::chrono::seconds(statusPeriodS)),
          m_tones(tones) {}

    void Serve() {
        m_nextStatus = Clock::now() + m_statusPeriod;
        for (;;) {
            if (m_connection->WaitReadable(kPollMs)) {
                uint8_t buffer[4096];
                const int32_t got = m_connection->Receive(buffer, sizeof buffer);
                if (got <= 0) {
                    std::printf("handset left\n");
                    return;
                }
                m_pending.insert(m_pending.end(), buffer, buffer + got);
                if (!TakeFrames()) {
                    std::printf("handset sent a malformed frame; closing\n");
                    return;
                }
            }
            if (m_connected && !Redraw()) {
                return;
            }
            if (m_soundOn && Clock::now() - m_lastTone >= kSoundHold) {
                m_soundOn = false;
                if (!Send(GatewayMessage(wire::kKindAudio, wire::kSubAudioMode, 0, 16))) {
                    return;
                }
            }
            if (m_connected && Clock::now() >= m_nextStatus) {
                m_nextStatus += m_statusPeriod;
                if (!Send(GatewayMessage('e', 0, 0, 16))) {
                    return;
                }
            }
        }
    }

  private:
    bool TakeFrames() {
        std::size_t at = 0;
        while (m_pending.size() - at >= wire::kLengthWordSize) {
            const uint16_t length = wire::GetU16(&m_pending[at]);
            if (length < wire::kLengthWordSize + wire::kMinMessageSize) {
                return false;
            }
            if (m_pending.size() - at < length) {
                break;
            }
            Handle(&m_pending[at + wire::kLengthWordSize], length - wire::kLengthWordSize);
            at += length;
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }

    void Handle(const uint8_t* message, std::size_t size) {
        switch (message[wire::kKindOffset]) {
            case wire::kKindConnect:
                std::printf("handset connected\n");
                m_connected = true;
                m_dirty = true;
                Send(GatewayMessage(wire::kKindConnect, 0, 0, 16));
                break;
            case wire::kKindKey: {
                const uint16_t mask = wire::GetU16(message + wire::kValueOffset);
                if (mask != 0) {
                    m_lastMask = mask;
                    m_lastKey = __builtin_ctz(mask);
                    ++m_keyCount;
                    m_dirty = true;
                    std::printf("key %d (mask 0x%04X)\n", m_lastKey, mask);
                    PlayTone(m_lastKey);
                }
                break;
            }
            case wire::kKindStatus:
                if (size >= 24) {
                    std::printf("status report, flag word 0x%04X\n", wire::GetU16(message + 22));
                }
                break;
            default:
                break;
        }
    }

    // Sends the lines that changed since the last picture.
    bool Redraw() {
        const std::string clock = ClockText();
        if (!m_dirty && clock == m_clock) {
            return true;
        }
        m_clock = clock;
        m_screen.Render(clock, m_lastKey, m_lastMask, m_keyCount);
        std::vector<uint8_t> out;
        for (int y = 0; y < demo::kSide; ++y) {
            const bool band = y >= demo::kBandFirstLine && y <= demo::kBandLastLine;
            if (!band && y < demo::kStatusLines) {
                continue;  // the handset keeps its own pixels there
            }
            const auto line = m_screen.Line(y);
            if (!m_sentAll || line != m_sent[static_cast<std::size_t>(y)]) {
                std::vector<uint8_t> pixels =
                    band ? m_screen.BandRow(y) : std::vector<uint8_t>(line.begin(), line.end());
                std::vector<uint8_t> frame = GatewayMessage(
                    wire::kKindDisplay, wire::kSubDisplayLines, static_cast<uint16_t>(y),
                    wire::kDisplayPixelsOffset + pixels.size());
                std::memcpy(frame.data() + wire::kLengthWordSize + wire::kDisplayPixelsOffset,
                            pixels.data(), pixels.size());
                out.insert(out.end(), frame.begin(), frame.end());
                m_sent[static_cast<std::size_t>(y)] = line;
            }
        }
        m_sentAll = true;
        m_dirty = false;
        return out.empty() || Send(out);
    }

    // Opens the handset's sound in mode 1 when it is closed, then sends the key's tone, a
    // semitone higher for each key code.
    void PlayTone(int keyCode) {
        if (!m_tones) {
            return;
        }
        std::vector<uint8_t> out;
        if (!m_soundOn) {
            for (const auto& frame :
                 {GatewayMessage(wire::kKindAudio, wire::kSubAudioMode, kToneMode, 16),
                  GatewayMessage(wire::kKindAudio, wire::kSubVolume, kToneVolume, 16)}) {
                out.insert(out.end(), frame.begin(), frame.end());
            }
            m_soundOn = true;
        }
        const std::vector<uint8_t> pcm = TonePcm(523.25 * std::pow(2.0, keyCode / 12.0));
        for (std::size_t at = 0; at < pcm.size(); at += kToneBlockBytes) {
            const std::size_t count = std::min(kToneBlockBytes, pcm.size() - at);
            std::vector<uint8_t> frame = GatewayMessage(wire::kKindAudio, wire::kSubAudioData, 0,
                                                        wire::kAudioPcmOffset + count);
            std::memcpy(frame.data() + wire::kLengthWordSize + wire::kAudioPcmOffset, &pcm[at],
                        count);
            out.insert(out.end(), frame.begin(), frame.end());
        }
        m_lastTone = Clock::now();
        Send(out);
    }

    bool Send(const std::vector<uint8_t>& bytes) {
        return m_connection->SendAll(bytes.data(), bytes.size());
    }

    std::shared_ptr<platform::TcpSocket> m_connection;
    const Clock::duration m_statusPeriod;
    Clock::time_point m_nextStatus;
    std::vector<uint8_t> m_pending;
    bool m_connected = false;
    const bool m_tones;
    bool m_soundOn = false;
    Clock::time_point m_lastTone;
    bool m_dirty = true;
    bool m_sentAll = false;
    std::string m_clock;
    int m_lastKey = -1;
    uint16_t m_lastMask = 0;
    uint32_t m_keyCount = 0;
    demo::DemoScreen m_screen;
    std::array<std::array<uint8_t, demo::kSide * 2>, demo::kSide> m_sent{};
};

void Usage() {
    std::printf(
        "usage: quibb-gateway [--address A.B.C.D] [--status-period SECONDS] [--silent]\n"
        "Serves the handset simulator on A.B.C.D:%u (default 127.0.0.1). Each key plays a\n"
        "short tone on the handset unless --silent is given.\n",
        kGatewayPort);
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    int statusPeriodS = 60;
    bool tones = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--address" && i + 1 < argc) {
            address = argv[++i];
        } else if (arg == "--silent") {
            tones = false;
        } else if (arg == "--status-period" && i + 1 < argc) {
            statusPeriodS = std::max(1, std::atoi(argv[++i]));
        } else {
            Usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    const uint32_t parsed = platform::ParseIPv4Address(address.c_str());
    auto listener = platform::TcpListener::Listen(parsed, kGatewayPort, 4);
    if (parsed == platform::kNoAddress || !listener) {
        std::fprintf(stderr, "quibb-gateway: cannot listen on %s:%u\n", address.c_str(),
                     kGatewayPort);
        return 1;
    }
    std::printf("listening on %s:%u\n", address.c_str(), kGatewayPort);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (;;) {
        auto connection = listener->Accept(-1);
        if (connection) {
            Session(std::move(connection), statusPeriodS, tones).Serve();
        }
    }
}
