#include "record/Recorder.h"

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>

#include "record/Containers.h"
#include "record/MediaWriter.h"
#include "record/TrackClock.h"

namespace record {

namespace {

// About a second of pictures at 30 changes a second, and several seconds of sound: the
// encoder falls behind only when something holds its thread up for that long.
constexpr std::size_t kPictureSlots = 32;
constexpr std::size_t kAudioSlots = 512;
// One output callback of 1024 stereo frames; longer blocks take several slots.
constexpr std::size_t kAudioSlotBytes = 4096;
// The thread looks at least this often, to fill idle tracks and to flush.
constexpr auto kIdleWake = std::chrono::milliseconds(100);
constexpr int64_t kFlushEveryUs = 1000000;
// A picture is in the queue within microseconds of its stamp; this is a generous bound.
constexpr int64_t kPictureLateUs = 50000;

enum Source : uint8_t { kPlayed, kMicrophone };

struct PictureSlot {
    int64_t timeUs = 0;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kPictureBytes);
};

struct AudioSlot {
    int64_t timeUs = 0;
    std::size_t track = 0;
    std::size_t bytes = 0;
    std::array<uint8_t, kAudioSlotBytes> data{};
};

// A fixed ring of slots. Producers fill the slot after the last with the session's lock held;
// the recording's thread reads the first one without it, since no producer writes there while
// it is queued.
template <class Slot>
class SlotRing {
  public:
    explicit SlotRing(std::size_t size) : m_slots(size) {}
    Slot* Reserve() { return m_count == m_slots.size() ? nullptr : &At(m_count); }
    void Commit() { ++m_count; }
    Slot* Front() { return m_count == 0 ? nullptr : &At(0); }
    void Pop() {
        m_head = (m_head + 1) % m_slots.size();
        --m_count;
    }

  private:
    Slot& At(std::size_t i) { return m_slots[(m_head + i) % m_slots.size()]; }
    std::vector<Slot> m_slots;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

int64_t MicrosecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

std::string IsoTime(int64_t wallUs) {
    const std::time_t seconds = static_cast<std::time_t>(wallUs / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(wallUs % 1000000));
    return text;
}

std::string TrackTitle(const char* what, const TrackFormat& format) {
    return std::string(what) + ", mode " + std::to_string(format.mode) + ": " +
           std::to_string(format.rate) + " Hz " + (format.channels == 1 ? "mono" : "stereo");
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ignored;
    return a == b || std::filesystem::equivalent(a, b, ignored);
}

}  // namespace

struct SessionTrack {
    Source source;
    TrackFormat format;
};

class Recorder::Session {
  public:
    Session(const std::string& program, std::FILE* messages, std::string path,
            const RecordOptions& options, std::vector<SessionTrack> tracks, WriterSetup setup,
            std::unique_ptr<MediaWriter> writer)
        : m_program(program),
          m_messages(messages),
          m_path(std::move(path)),
          m_limitUs(static_cast<int64_t>(std::llround(options.limitSeconds * 1e6))),
          m_tracks(std::move(tracks)),
          m_setup(std::move(setup)),
          m_writer(std::move(writer)),
          m_pictures(kPictureSlots),
          m_audio(kAudioSlots) {
        for (const SessionTrack& track : m_tracks) {
            m_clocks.emplace_back(track.format.rate);
        }
    }
    ~Session() { Join(); }

    // The recording's first moment, and the tags that say when it was; before anything else.
    void SetStart(Clock::time_point start, std::vector<std::pair<std::string, std::string>> tags) {
        m_start = start;
        m_setup.tags.insert(m_setup.tags.end(), tags.begin(), tags.end());
    }
    void Begin() {
        m_thread = std::thread([this] { Run(); });
    }
    void Join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    const std::string& Path() const { return m_path; }
    bool Accepting() const { return !m_stopping.load(std::memory_order_relaxed); }
    bool Finished() const { return m_finished.load(std::memory_order_acquire); }

    void RequestStop(Clock::time_point at) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_stopRequested) {
                m_stopRequested = true;
                m_stopAtUs = MicrosecondsBetween(m_start, at);
            }
        }
        m_stopping.store(true, std::memory_order_relaxed);
        m_wake.notify_one();
    }

    void PushPicture(const uint8_t* picture, Clock::time_point time) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            PictureSlot* slot = m_pictures.Reserve();
            if (slot == nullptr) {
                ++m_droppedPictures;
                return;
            }
            slot->timeUs = MicrosecondsBetween(m_start, time);
            std::memcpy(slot->pixels.data(), picture, kPictureBytes);
            m_pictures.Commit();
        }
        m_wake.notify_one();
    }

    void PushAudio(Source source, const uint8_t* pcm, std::size_t bytes, uint32_t rate,
                   uint16_t channels, Clock::time_point time) {
        std::size_t track = 0;
        while (track < m_tracks.size() &&
               (m_tracks[track].source != source || m_tracks[track].format.rate != rate ||
                m_tracks[track].format.channels != channels)) {
            ++track;
        }
        if (track == m_tracks.size() || channels == 0) {
            return;
        }
        const std::size_t frameBytes = std::size_t{channels} * 2;
        // Whole sample frames to a slot, so that each slot stands on its own.
        const std::size_t perSlot = kAudioSlotBytes / frameBytes * frameBytes;
        const int64_t timeUs = MicrosecondsBetween(m_start, time);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (std::size_t at = 0; at + frameBytes <= bytes; at += perSlot) {
                AudioSlot* slot = m_audio.Reserve();
                if (slot == nullptr) {
                    ++m_droppedBlocks;
                    break;
                }
                slot->timeUs = timeUs;
                slot->track = track;
                slot->bytes = std::min(perSlot, (bytes - at) / frameBytes * frameBytes);
                std::memcpy(slot->data.data(), pcm + at, slot->bytes);
                m_audio.Commit();
            }
        }
        m_wake.notify_one();
    }

  private:
    void Say(const std::string& text) {
        std::fprintf(m_messages, "%s: %s\n", m_program.c_str(), text.c_str());
        std::fflush(m_messages);
    }

    int64_t NowUs() const { return MicrosecondsBetween(m_start, Clock::now()); }

    // Takes the queued pictures and sound in the order of their stamps. False on a failure.
    bool TakeQueued(int64_t endUs, std::string& error) {
        for (;;) {
            PictureSlot* picture = nullptr;
            AudioSlot* audio = nullptr;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                picture = m_pictures.Front();
                audio = m_audio.Front();
            }
            if (picture == nullptr && audio == nullptr) {
                return true;
            }
            bool ok = true;
            if (picture != nullptr && (audio == nullptr || picture->timeUs <= audio->timeUs)) {
                if (picture->timeUs <= endUs) {
                    ok = TakePicture(*picture, error);
                }
                std::lock_guard<std::mutex> guard(m_lock);
                m_pictures.Pop();
            } else {
                if (audio->timeUs <= endUs) {
                    ok = TakeAudio(*audio, error);
                }
                std::lock_guard<std::mutex> guard(m_lock);
                m_audio.Pop();
            }
            if (!ok) {
                return false;
            }
        }
    }

    bool TakePicture(const PictureSlot& slot, std::string& error) {
        // A frame only where the display changed.
        if (!m_lastPicture.empty() &&
            std::memcmp(m_lastPicture.data(), slot.pixels.data(), kPictureBytes) == 0) {
            return true;
        }
        m_lastPicture = slot.pixels;
        return m_writer->WritePicture(slot.pixels.data(), std::max<int64_t>(0, slot.timeUs), error);
    }

    bool TakeAudio(const AudioSlot& slot, std::string& error) {
        const int64_t frames = static_cast<int64_t>(
            slot.bytes / (std::size_t{m_tracks[slot.track].format.channels} * 2));
        const int64_t silence = m_clocks[slot.track].Block(slot.timeUs, frames);
        return m_writer->WriteAudio(slot.track, nullptr, silence, error) &&
               m_writer->WriteAudio(slot.track, slot.data.data(), frames, error);
    }

    bool FillIdle(int64_t nowUs, std::string& error) {
        for (std::size_t i = 0; i < m_clocks.size(); ++i) {
            if (!m_writer->WriteAudio(i, nullptr, m_clocks[i].Idle(nowUs), error)) {
                return false;
            }
        }
        return true;
    }

    void Run() {
        std::string error;
        if (!m_writer->Begin(m_setup, error)) {
            End("cannot record to \"" + m_path + "\": " + error);
            return;
        }
        int64_t lastFlushUs = 0;
        const int64_t noEnd = std::numeric_limits<int64_t>::max();
        for (;;) {
            bool stop = false;
            int64_t stopAtUs = 0;
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_wake.wait_for(guard, kIdleWake, [this] {
                    return m_stopRequested || m_pictures.Front() != nullptr ||
                           m_audio.Front() != nullptr;
                });
                stop = m_stopRequested;
                stopAtUs = m_stopAtUs;
            }
            const int64_t nowUs = NowUs();
            bool limited = false;
            if (m_limitUs > 0 && (stop ? stopAtUs : nowUs) >= m_limitUs) {
                stop = true;
                stopAtUs = m_limitUs;
                limited = true;
            }
            const int64_t endUs = m_limitUs > 0 ? m_limitUs : noEnd;
            if (!TakeQueued(stop ? std::min(stopAtUs, endUs) : endUs, error)) {
                End("the recording to \"" + m_path + "\" ended: " + error);
                return;
            }
            if (stop) {
                // Take no more, then complete every track to the end.
                m_stopping.store(true, std::memory_order_relaxed);
                std::string text;
                if (limited) {
                    char seconds[32];
                    std::snprintf(seconds, sizeof seconds, "%g",
                                  static_cast<double>(m_limitUs) / 1e6);
                    text = "the recording to \"" + m_path + "\" reached its limit of " + seconds +
                           " s and ended";
                }
                bool ok = true;
                for (std::size_t i = 0; ok && i < m_clocks.size(); ++i) {
                    ok = m_writer->WriteAudio(i, nullptr, m_clocks[i].Until(stopAtUs), error);
                }
                ok = ok && m_writer->Finish(stopAtUs, error);
                if (!ok) {
                    text = "the recording to \"" + m_path + "\" ended: " + error;
                }
                End(text);
                return;
            }
            const bool flush = nowUs - lastFlushUs >= kFlushEveryUs;
            if (!FillIdle(nowUs, error) || !m_writer->Write(nowUs - kPictureLateUs, flush, error)) {
                End("the recording to \"" + m_path + "\" ended: " + error);
                return;
            }
            if (flush) {
                lastFlushUs = nowUs;
            }
        }
    }

    // The thread's last step: what it has to say, the drops, and the file closed.
    void End(const std::string& text) {
        m_stopping.store(true, std::memory_order_relaxed);
        m_writer.reset();
        if (!text.empty()) {
            Say(text);
        }
        uint64_t pictures = 0;
        uint64_t blocks = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            pictures = m_droppedPictures;
            blocks = m_droppedBlocks;
        }
        if (pictures > 0 || blocks > 0) {
            Say("the recording to \"" + m_path + "\" left out " + std::to_string(pictures) +
                " pictures and " + std::to_string(blocks) +
                " sound blocks: its encoder did not keep up");
        }
        m_finished.store(true, std::memory_order_release);
    }

    const std::string m_program;
    std::FILE* const m_messages;
    const std::string m_path;
    const int64_t m_limitUs;
    const std::vector<SessionTrack> m_tracks;
    WriterSetup m_setup;
    std::unique_ptr<MediaWriter> m_writer;
    Clock::time_point m_start;

    // The recording's thread only.
    std::vector<TrackClock> m_clocks;
    std::vector<uint8_t> m_lastPicture;

    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_finished{false};
    std::mutex m_lock;
    std::condition_variable m_wake;
    SlotRing<PictureSlot> m_pictures;
    SlotRing<AudioSlot> m_audio;
    bool m_stopRequested = false;
    int64_t m_stopAtUs = 0;
    uint64_t m_droppedPictures = 0;
    uint64_t m_droppedBlocks = 0;

    std::thread m_thread;
};

Recorder::Recorder(std::string programName, std::vector<TrackFormat> played,
                   std::vector<TrackFormat> microphone, DisplaySource* source, std::FILE* messages)
    : m_program(std::move(programName)),
      m_played(std::move(played)),
      m_microphone(std::move(microphone)),
      m_source(source),
      m_messages(messages) {}

Recorder::~Recorder() {
    Stop();
    Reap(true);
}

bool Recorder::IsRecording() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_current != nullptr && m_current->Accepting();
}

void Recorder::Reap(bool wait) {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        Session* session = it->get();
        if (!wait && !session->Finished()) {
            ++it;
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (session == m_current) {
                m_current = nullptr;
                m_active.store(false, std::memory_order_relaxed);
            }
        }
        session->Join();
        it = m_sessions.erase(it);
    }
}

void Recorder::WaitFinished() {
    for (auto& session : m_sessions) {
        bool current = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            current = session.get() == m_current && session->Accepting();
        }
        if (!current) {
            session->Join();
        }
    }
}

bool Recorder::Start(const std::string& path, const RecordOptions& options, std::string& error) {
    Reap(false);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_current != nullptr && m_current->Accepting()) {
            error = "a recording to \"" + m_current->Path() + "\" is running";
            return false;
        }
    }
    if (options.scale < 1 || options.scale > kMaxScale) {
        error =
            "the recording's scale must be a whole number from 1 to " + std::to_string(kMaxScale);
        return false;
    }
    if (!std::isfinite(options.limitSeconds) || options.limitSeconds < 0) {
        error = "the recording's limit must be a number of seconds above 0";
        return false;
    }
    const std::optional<ContainerChoice> choice = ChooseContainer(path);
    if (!choice) {
        error = "cannot record to \"" + path + "\": " + ContainerHint();
        return false;
    }
    for (const auto& session : m_sessions) {
        if (!session->Finished() && SameFile(session->Path(), path)) {
            error = "the recording to \"" + path + "\" is still being finished";
            return false;
        }
    }
    std::unique_ptr<MediaWriter> writer = MediaWriter::Open(path, *choice, error);
    if (!writer) {
        return false;
    }

    WriterSetup setup;
    setup.scale = options.scale;
    std::vector<SessionTrack> tracks;
    for (const TrackFormat& format : m_played) {
        tracks.push_back({kPlayed, format});
        setup.tracks.push_back({TrackTitle("played", format), format.rate, format.channels});
    }
    for (const TrackFormat& format : m_microphone) {
        tracks.push_back({kMicrophone, format});
        setup.tracks.push_back({TrackTitle("microphone", format), format.rate, format.channels});
    }
    auto session =
        std::make_unique<Session>(m_program, m_messages, path, options, std::move(tracks),
                                  std::move(setup), std::move(writer));

    // Both clocks read together, once everything is allocated: the trace and the control
    // channel count in the monotonic one, the capture in the wall clock.
    const Clock::time_point start = Clock::now();
    const int64_t wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    std::vector<std::pair<std::string, std::string>> tags;
    tags.emplace_back("creation_time", IsoTime(wallUs));
    tags.emplace_back("QUIBB_START_WALL_CLOCK_US", std::to_string(wallUs));
    tags.emplace_back("QUIBB_START_MONOTONIC_NS",
                      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         start.time_since_epoch())
                                         .count()));
    if (options.traceOrigin) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.6f",
                      static_cast<double>(MicrosecondsBetween(*options.traceOrigin, start)) / 1e6);
        tags.emplace_back("QUIBB_START_TRACE_SECONDS", seconds);
    }
    session->SetStart(start, std::move(tags));

    Session* started = session.get();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_current = started;
        m_active.store(true, std::memory_order_relaxed);
    }
    m_sessions.push_back(std::move(session));
    // Queued before the thread starts, so that it is there from the first moment.
    if (m_source != nullptr) {
        m_source->SendCurrentPicture(*this);
    }
    started->Begin();
    return true;
}

void Recorder::Stop() {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_current != nullptr) {
        m_current->RequestStop(now);
        m_current = nullptr;
    }
    m_active.store(false, std::memory_order_relaxed);
}

void Recorder::OnDisplayFrame(const uint8_t* picture, Clock::time_point time) {
    if (!m_active.load(std::memory_order_relaxed) || picture == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_current != nullptr && m_current->Accepting()) {
        m_current->PushPicture(picture, time);
    } else {
        // Ended by itself: later calls stop here.
        m_active.store(false, std::memory_order_relaxed);
    }
}

void Recorder::OnPlayed(const uint8_t* pcm, std::size_t bytes, uint32_t rate, uint16_t channels,
                        Clock::time_point time) {
    PushAudio(kPlayed, pcm, bytes, rate, channels, time);
}

void Recorder::OnMicrophone(const uint8_t* pcm, std::size_t bytes, uint32_t rate, uint16_t channels,
                            Clock::time_point time) {
    PushAudio(kMicrophone, pcm, bytes, rate, channels, time);
}

void Recorder::PushAudio(int source, const uint8_t* pcm, std::size_t bytes, uint32_t rate,
                         uint16_t channels, Clock::time_point time) {
    if (!m_active.load(std::memory_order_relaxed) || pcm == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_current != nullptr && m_current->Accepting()) {
        m_current->PushAudio(static_cast<Source>(source), pcm, bytes, rate, channels, time);
    } else {
        m_active.store(false, std::memory_order_relaxed);
    }
}

}  // namespace record
