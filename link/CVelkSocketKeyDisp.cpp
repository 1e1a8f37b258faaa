#include "link/CVelkSocketKeyDisp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "link/CVelkDlgBase.h"
#include "platform/Clock.h"
#include "platform/Config.h"
#include "platform/Socket.h"

namespace {

uint32_t Now() {
    return wire::TimeStamp(platform::TickCountMs());
}

}  // namespace

// Joins the frame reader to the socket: the reader pulls bytes through Read, and the socket's
// notice that it is about to wait closes the current batch. It holds no bytes itself, so
// ReceiveFrame can make a new one for each frame.
class CVelkSocketKeyDisp::SocketSource : public wire::IByteSource,
                                         public CVelkSocket::IReceiveWait {
  public:
    explicit SocketSource(CVelkSocketKeyDisp& link) : m_link(link) {}
    int32_t Read(uint8_t* buffer, int32_t count) override {
        return m_link.ReadForReader(buffer, count, *this);
    }
    void BeforeReceiveWait() override { m_link.EndReadBatch(); }

  private:
    CVelkSocketKeyDisp& m_link;
};

int32_t CVelkSocketKeyDisp::ReadForReader(uint8_t* buffer, int32_t count, IReceiveWait& wait) {
    // The reader reads only when no whole frame is left in what it has, so every frame of the
    // batch has been handed over here. A batch goes on while bytes keep coming, up to its
    // longest time.
    if (m_readBatchOpen && platform::TickCountMs() - m_readBatchStartMs >= m_readBatchMaxMs) {
        // With a longest time of 20 ms, a batch begun at tick 1000 is ended by a read at 1020, and
        // the bytes of that read open the next one.
        EndReadBatch();
    }
    const int32_t got = ReceiveSome(buffer, count, &wait);
    // A batch opens only once bytes have arrived, so an end or an error never starts one.
    if (got > 0 && m_readBatch != nullptr && !m_readBatchOpen) {
        m_readBatchOpen = true;
        m_readBatchStartMs = platform::TickCountMs();
        m_readBatch->OnReadBatchBegin();
    }
    return got;
}

// The flag pairs each begin with one end, so calling this with no batch open does nothing. It is
// also set only when m_readBatch is there, which is why the pointer is not tested again.
void CVelkSocketKeyDisp::EndReadBatch() {
    if (m_readBatchOpen) {
        m_readBatchOpen = false;
        m_readBatch->OnReadBatchEnd();
    }
}

CVelkSocketKeyDisp::CVelkSocketKeyDisp(CVelkDlgBase* sink)
    : CVelkSocketKeyDisp(sink, LinkSettings{}) {}

CVelkSocketKeyDisp::CVelkSocketKeyDisp(CVelkDlgBase* sink, const LinkSettings& settings)
    : m_sink(sink), m_settings(settings) {
    SetSendStallMs(settings.sendStallMs);
    SetObserver(settings.observer);
    if (settings.conditions.Any()) {
        SetLinkConditions(settings.conditions);
    }
}

CVelkSocketKeyDisp::~CVelkSocketKeyDisp() {
    Close();
}

uint32_t CVelkSocketKeyDisp::ReadGatewayAddress() const {
    const std::string path =
        m_settings.configFile.empty() ? platform::ConfigFilePath() : m_settings.configFile;
    char text[kGatewayValueSize];
    if (!platform::ReadConfigValueFrom(path.c_str(), kGatewayValueName, text, sizeof text)) {
        return platform::kNoAddress;
    }
    // Only the first item of the list counts.
    for (char& c : text) {
        // Stops at the terminator, because the rest of the array was never filled. A value "A,B"
        // is cut to "A".
        if (c == '\0') {
            break;
        }
        if (c == ',') {
            c = '\0';
            break;
        }
    }
    return platform::ParseIPv4Address(text);
}

// The order is the override, the configuration file, the default from the settings or platform,
// then the built-in address. Run asks once per connection, so an edited file counts from the next
// Run, not between refused attempts.
uint32_t CVelkSocketKeyDisp::ResolveGatewayAddress() const {
    if (m_settings.hasGatewayOverride) {
        return m_settings.gatewayOverrideAddress;
    }
    const uint32_t address = ReadGatewayAddress();
    if (address != platform::kNoAddress) {
        return address;
    }
    const std::string fallback = m_settings.defaultGateway.empty() ? platform::DefaultGatewayText()
                                                                   : m_settings.defaultGateway;
    const uint32_t parsed = platform::ParseIPv4Address(fallback.c_str());
    if (parsed != platform::kNoAddress) {
        return parsed;
    }
    // Dialling 255.255.255.255 for ever helps nobody; say once what is wrong.
    if (!m_warnedOfDefault.exchange(true)) {
        std::fprintf(stderr,
                     "quibb-mini: the default gateway \"%s\" is no IPv4 address; using %s\n",
                     fallback.c_str(), kBuiltInGateway);
    }
    return platform::ParseIPv4Address(kBuiltInGateway);
}

void CVelkSocketKeyDisp::Run() {
    {
        // From here until the connection is up no sender writes, so the socket can be
        // replaced and connected without the lock; senders never wait for an attempt.
        std::lock_guard<std::mutex> guard(m_linkLock);
        m_connecting = true;
    }
    Close();
    const uint32_t address = ResolveGatewayAddress();
    const uint16_t port =
        m_settings.hasGatewayOverride ? m_settings.gatewayOverridePort : kGatewayPort;
    m_gatewayAddress.store(address);
    m_gatewayPort.store(port);
    Report(LinkEvent::Attempt);
    for (uint32_t attempts = 1;; ++attempts) {
        // A fresh socket for every attempt. The stop test after Create catches a teardown
        // whose Close came just before it; a later Close ends the attempt itself.
        const bool created = Create();
        if (m_stop.load() != 0) {
            return;
        }
        // Out of coverage no attempt reaches the gateway; one that was under way when the
        // coverage went does not count either.
        const bool covered = InCoverage();
        int32_t result = created && covered ? Connect(address, port) : -1;
        if (m_stop.load() != 0) {
            return;
        }
        if (result == 0 && !InCoverage()) {
            result = -1;
        }
        if (result == 0) {
            break;
        }
        Report(LinkEvent::Refused, attempts, covered ? nullptr : "out of coverage");
        PauseAfterRefusedAttempt();
    }
    m_ending = LinkEvent::ClosedByPeer;
    m_stallsBefore = StalledConnections();
    Report(LinkEvent::Connected);
    {
        // The ConnectRequest goes out before any frame of the user-interface thread can.
        std::lock_guard<std::mutex> guard(m_linkLock);
        m_sequence.OnConnected();
        m_established.store(0);
        m_connecting = false;
        WriteConnectRequestLocked();
    }
    m_reader.Reset();
    m_forcedEnding.store(LinkEvent::Stopped);
    m_connectionUp.store(true);
    while (ReceiveFrame()) {
    }
    m_connectionUp.store(false);
    EndReadBatch();
    Report(m_ending, m_settings.linkEndPauseMs);
    m_sink->OnLinkClosed();
    platform::SleepMs(m_settings.linkEndPauseMs);
}

// Ends a pause but not a blocked connect or receive; that takes Close. Call Stop first and Close
// second: in the other order Run could make a new socket between the two and block on it.
void CVelkSocketKeyDisp::Stop() {
    m_stop.store(1);
    {
        // Taken so that a pause that tested the flag just before cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(m_pauseLock);
    }
    m_pauseWake.notify_all();
}

void CVelkSocketKeyDisp::PauseAfterRefusedAttempt() {
    uint32_t pauseMs = m_settings.refusedAttemptPauseMs;
    // A roam that ends sooner ends the pause with it.
    if (!m_outOfCoverage.load()) {
        const uint32_t roamLeftMs = RoamLeftMs();
        if (roamLeftMs > 0) {
            pauseMs = std::min(pauseMs, roamLeftMs);
        }
    }
    std::unique_lock<std::mutex> lock(m_pauseLock);
    const uint64_t returns = m_coverageReturns;
    m_pauseWake.wait_for(lock, std::chrono::milliseconds(pauseMs), [this, returns] {
        return m_stop.load() != 0 || m_coverageReturns != returns;
    });
}

void CVelkSocketKeyDisp::SetLinkConditions(const LinkConditions& conditions) {
    SetConditions(conditions);
    ReportConditions(conditions);
}

void CVelkSocketKeyDisp::ReportConditions(const LinkConditions& conditions) {
    const std::string text = FormatLinkConditions(conditions);
    Report(LinkEvent::Conditions, 0, text.c_str());
}

void CVelkSocketKeyDisp::StallFor(uint32_t ms) {
    Stall(ms);
    Report(LinkEvent::Stall, ms);
}

bool CVelkSocketKeyDisp::EndConnection(LinkEvent ending) {
    if (!m_connectionUp.load()) {
        return false;
    }
    // Stored before the socket goes, so that the worker finds it when its receive fails.
    m_forcedEnding.store(ending);
    if (ending == LinkEvent::ResetHere) {
        Reset();
    } else {
        Close();
    }
    return true;
}

bool CVelkSocketKeyDisp::DropConnection(bool reset) {
    return EndConnection(reset ? LinkEvent::ResetHere : LinkEvent::Dropped);
}

void CVelkSocketKeyDisp::Roam(uint32_t ms) {
    m_roamUntilUs.store(NowUs() + uint64_t{ms} * 1000);
    Report(LinkEvent::Roam, ms);
    EndConnection(LinkEvent::OutOfCoverage);
}

void CVelkSocketKeyDisp::LeaveCoverage() {
    m_outOfCoverage.store(true);
    Report(LinkEvent::CoverageLost);
    EndConnection(LinkEvent::OutOfCoverage);
}

void CVelkSocketKeyDisp::EnterCoverage() {
    m_outOfCoverage.store(false);
    m_roamUntilUs.store(0);
    {
        std::lock_guard<std::mutex> guard(m_pauseLock);
        ++m_coverageReturns;
    }
    m_pauseWake.notify_all();
    Report(LinkEvent::CoverageBack);
}

bool CVelkSocketKeyDisp::InCoverage() const {
    return !m_outOfCoverage.load() && NowUs() >= m_roamUntilUs.load();
}

uint32_t CVelkSocketKeyDisp::RoamLeftMs() const {
    const uint64_t untilUs = m_roamUntilUs.load();
    const uint64_t nowUs = NowUs();
    return untilUs <= nowUs ? 0 : static_cast<uint32_t>((untilUs - nowUs + 999) / 1000);
}

void CVelkSocketKeyDisp::SendKey(uint16_t keyMask) {
    // A quick way out without the lock; MayWriteLocked decides under it.
    if (m_established.load() == -1) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_linkLock);
    if (!MayWriteLocked()) {
        return;
    }
    // The number is taken only after the write is allowed and under the same lock as Send, so
    // numbered frames leave in order. A frame that Send then drops has still used its number.
    const wire::KeyMessageFrame frame =
        wire::BuildKeyMessage(m_sequence.TakeSequenced(), keyMask, Now());
    Send(frame.data(), static_cast<int32_t>(frame.size()));
}

void CVelkSocketKeyDisp::SendAudio(const uint8_t* pcm, int32_t count, uint16_t audioMode) {
    // An empty block may come with a null pointer; a negative or too large count is ignored
    // without notice.
    if (count < 0 || count > wire::kMaxUploadBytes || (count > 0 && pcm == nullptr)) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_linkLock);
    if (!MayWriteLocked()) {
        return;
    }
    const wire::AudioUploadHead head =
        wire::BuildAudioUploadHead(m_sequence.TakeSequenced(), audioMode, Now(), count);
    // One gathered write: a small write behind another waits for its acknowledgement.
    Send(head.data(), static_cast<int32_t>(head.size()), pcm, count);
}

void CVelkSocketKeyDisp::SendStatus() {
    if (m_established.load() == -1) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_linkLock);
    if (!MayWriteLocked()) {
        return;
    }
    wire::StatusReportFrame frame;
    {
        // Held only while the record is stamped and copied into the frame, not during Send, so
        // SetAudioFlags and SetPlaybackLevel never wait for a socket write.
        std::lock_guard<std::mutex> record(m_recordLock);
        m_record.Stamp(m_sequence.TakeSequenced());
        frame = wire::BuildStatusReport(m_record);
    }
    Send(frame.data(), static_cast<int32_t>(frame.size()));
}

void CVelkSocketKeyDisp::SetFlagWord(uint16_t flagWord) {
    std::lock_guard<std::mutex> record(m_recordLock);
    m_record.SetFlagWord(flagWord);
}

uint16_t CVelkSocketKeyDisp::FlagWord() const {
    std::lock_guard<std::mutex> record(m_recordLock);
    return m_record.FlagWord();
}

void CVelkSocketKeyDisp::SetPlaybackLevel(int16_t level) {
    const uint32_t timeStamp = Now();
    std::lock_guard<std::mutex> record(m_recordLock);
    m_record.SetPlaybackLevel(level, timeStamp);
}

wire::StatusRecord CVelkSocketKeyDisp::StatusRecordCopy() const {
    std::lock_guard<std::mutex> record(m_recordLock);
    return m_record;
}

void CVelkSocketKeyDisp::SendConnectRequest() {
    if (m_established.load() == -1) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_linkLock);
    if (MayWriteLocked()) {
        WriteConnectRequestLocked();
    }
}

// The caller must hold m_linkLock, as m_sequence is changed here.
void CVelkSocketKeyDisp::WriteConnectRequestLocked() {
    m_sequence.TakeUnsequenced();
    const wire::ConnectRequestFrame& frame = wire::ConnectRequest();
    Send(frame.data(), static_cast<int32_t>(frame.size()));
}

void CVelkSocketKeyDisp::SendProbeReply() {
    if (m_established.load() == -1) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_linkLock);
    if (!MayWriteLocked()) {
        return;
    }
    m_sequence.TakeUnsequenced();
    const wire::ProbeReplyFrame frame = wire::BuildProbeReply();
    Send(frame.data(), static_cast<int32_t>(frame.size()));
}

bool CVelkSocketKeyDisp::ReceiveFrame() {
    if (m_established.load() == -1 || !HasSocket()) {
        // A link condition may have closed the socket while the last frame was dispatched.
        const LinkEvent forced = m_forcedEnding.load();
        if (forced != LinkEvent::Stopped) {
            m_ending = forced;
        } else if (m_ending == LinkEvent::ClosedByPeer) {
            m_ending = LinkEvent::Stopped;
        }
        return false;
    }
    SocketSource source(*this);
    const uint8_t* message = nullptr;
    uint16_t size = 0;
    const wire::FrameReader::Result result = m_reader.Next(source, message, size);
    if (result != wire::FrameReader::Result::Frame) {
        if (result == wire::FrameReader::Result::Refused) {
            if (ILinkObserver* observer = Observer()) {
                observer->OnLinkRefused(m_reader.RefusedBytes(), m_reader.RefusedSize());
            }
        }
        m_ending = EndingOf(result);
        return false;
    }
    if (ILinkObserver* observer = Observer()) {
        uint8_t lengthWord[wire::kLengthWordSize];
        wire::PutU16(lengthWord, static_cast<uint16_t>(size + wire::kLengthWordSize));
        observer->OnLinkFrame(false, lengthWord, sizeof lengthWord, message, size);
    }
    DispatchFrame(message, size);
    return true;
}

LinkEvent CVelkSocketKeyDisp::EndingOf(wire::FrameReader::Result result) const {
    const LinkEvent forced = m_forcedEnding.load();
    if (forced != LinkEvent::Stopped) {
        return forced;
    }
    if (m_ending == LinkEvent::CloseRequest) {
        return LinkEvent::CloseRequest;
    }
    if (StalledConnections() != m_stallsBefore) {
        return LinkEvent::Stalled;
    }
    if (result == wire::FrameReader::Result::Refused) {
        return LinkEvent::LengthRefused;
    }
    // A socket closed here (the window's teardown, Stop) ends the receive as well.
    if (!HasSocket() || m_stop.load() != 0) {
        return LinkEvent::Stopped;
    }
    return result == wire::FrameReader::Result::Closed ? LinkEvent::ClosedByPeer
                                                       : LinkEvent::Failed;
}

void CVelkSocketKeyDisp::Report(LinkEvent event, uint32_t value, const char* detail) {
    ILinkObserver* observer = Observer();
    if (observer == nullptr) {
        return;
    }
    LinkEventInfo info;
    info.event = event;
    info.peerAddress = m_gatewayAddress.load();
    info.peerPort = m_gatewayPort.load();
    info.value = value;
    info.detail = detail;
    if (event == LinkEvent::Connected) {
        LocalEndpoint(info.localAddress, info.localPort);
    }
    observer->OnLinkEvent(info);
}

void CVelkSocketKeyDisp::ReportPause(uint32_t pauseMs) {
    Report(LinkEvent::Pause, pauseMs);
}

const char* LinkEventName(LinkEvent event) {
    switch (event) {
        case LinkEvent::Attempt:
            return "attempt";
        case LinkEvent::Refused:
            return "refused";
        case LinkEvent::Connected:
            return "connected";
        case LinkEvent::ClosedByPeer:
            return "closed by the gateway";
        case LinkEvent::CloseRequest:
            return "closed at the gateway's CloseRequest";
        case LinkEvent::LengthRefused:
            return "length word refused";
        case LinkEvent::Stalled:
            return "the gateway took nothing for too long";
        case LinkEvent::Failed:
            return "the connection failed";
        case LinkEvent::Stopped:
            return "closed here";
        case LinkEvent::Pause:
            return "pause";
        case LinkEvent::Dropped:
            return "dropped by link drop";
        case LinkEvent::ResetHere:
            return "reset by link reset";
        case LinkEvent::OutOfCoverage:
            return "out of coverage";
        case LinkEvent::Conditions:
            return "conditions";
        case LinkEvent::Stall:
            return "stall";
        case LinkEvent::Roam:
            return "roaming";
        case LinkEvent::CoverageLost:
            return "out of coverage until link up";
        case LinkEvent::CoverageBack:
            return "back in coverage";
    }
    return "?";
}

bool EndsConnection(LinkEvent event) {
    switch (event) {
        case LinkEvent::ClosedByPeer:
        case LinkEvent::CloseRequest:
        case LinkEvent::LengthRefused:
        case LinkEvent::Stalled:
        case LinkEvent::Failed:
        case LinkEvent::Stopped:
        case LinkEvent::Dropped:
        case LinkEvent::ResetHere:
        case LinkEvent::OutOfCoverage:
            return true;
        case LinkEvent::Attempt:
        case LinkEvent::Refused:
        case LinkEvent::Connected:
        case LinkEvent::Pause:
        case LinkEvent::Conditions:
        case LinkEvent::Stall:
        case LinkEvent::Roam:
        case LinkEvent::CoverageLost:
        case LinkEvent::CoverageBack:
            return false;
    }
    return false;
}

void CVelkSocketKeyDisp::DispatchFrame(const uint8_t* message, uint16_t size) {
    switch (wire::Classify(message, size)) {
        case wire::Received::AudioModeCommand:
        case wire::Received::AudioDownload:
        case wire::Received::VolumeCommand:
            DispatchAudio(message, size);
            break;
        case wire::Received::DisplayLines:
            DispatchDisplay(message, size);
            break;
        case wire::Received::ConnectNotice: {
            // Senders on other threads use m_sequence too, so even the receiving thread needs the
            // lock to change it.
            std::lock_guard<std::mutex> guard(m_linkLock);
            m_sequence.OnConnectNotice();
            break;
        }
        case wire::Received::StatusRequest:
            SendStatus();
            break;
        case wire::Received::CloseRequest:
            // Recorded before closing, so the next ReceiveFrame, which finds no socket, does not
            // report Stopped. Frames still in the reader are not dispatched.
            m_ending = LinkEvent::CloseRequest;
            Close();
            break;
        case wire::Received::ProbeRequest:
            SendProbeReply();
            break;
        case wire::Received::Ignored:
        case wire::Received::TooShort:
            // Such a frame is skipped and the connection goes on.
            break;
    }
}

void CVelkSocketKeyDisp::DispatchAudio(const uint8_t* message, uint16_t size) {
    // Classified again, so a message of another kind passed in does nothing and the offsets below
    // are used only for the kind they belong to.
    switch (wire::Classify(message, size)) {
        case wire::Received::AudioModeCommand:
            m_sink->OnAudioMode(wire::GetU16(message + wire::kValueOffset));
            break;
        case wire::Received::AudioDownload:
            // The sink gets a pointer into the message, not a copy, and must take what it keeps
            // before returning.
            m_sink->OnAudioData(message + wire::kAudioPcmOffset,
                                static_cast<int32_t>(size - wire::kAudioPcmOffset));
            break;
        case wire::Received::VolumeCommand:
            m_sink->OnVolume(wire::GetU16(message + wire::kValueOffset));
            break;
        default:
            break;
    }
}

void CVelkSocketKeyDisp::DispatchDisplay(const uint8_t* message, uint16_t size) {
    if (wire::Classify(message, size) == wire::Received::DisplayLines) {
        m_sink->OnDisplayData(message[wire::kValueOffset], message + wire::kDisplayPixelsOffset,
                              static_cast<int32_t>(size - wire::kDisplayPixelsOffset));
    }
}
