#pragma once
// Records the handset's display and sound into a video file: the display picture by picture at
// the moments it was drawn (variable frame rate, exact pixels, optionally scaled by a whole
// factor), the sound it played and the microphone sound it sent as tracks of their own, and the
// recording's start in the file's tags, so that a moment of the video maps to the trace and the
// capture of the same moment.
//
// Threads: Start and Stop on one thread (the user-interface thread), at any time; neither waits
// for the encoder. OnDisplayFrame, OnPlayed and OnMicrophone on any thread: each copies its data
// into a bounded queue and returns; data the queue cannot take is counted, reported once when
// the recording ends, and never waited for. Encoding and writing run on a thread of each
// recording's own. The destructor stops the recording and waits until every file is finished.
//
// Ends: Stop (or the destructor) finishes the file properly. A recording also ends by itself at
// its time limit, and when its file cannot be written (a full disk); either says one line on the
// message stream, and the calls above go on costing next to nothing. The file is written in
// pieces of about a second (Matroska clusters, MP4 fragments), so a process killed outright
// leaves a file that plays up to its last second or so.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace record {

using Clock = std::chrono::steady_clock;

inline constexpr int kDisplaySide = 128;
// A display picture: 128 x 128 pixels 0x00RRGGBB, rows stored bottom-up.
inline constexpr std::size_t kPictureBytes = std::size_t{kDisplaySide} * kDisplaySide * 4;
inline constexpr int kMaxScale = 16;

// The format of one sound track: 16-bit PCM, and the audio mode it belongs to (for its name).
struct TrackFormat {
    uint16_t mode;
    uint32_t rate;
    uint16_t channels;
};

struct RecordOptions {
    // Each display pixel becomes scale x scale pixels; 1 to kMaxScale.
    int scale = 1;
    // The recording ends by itself this many seconds after its start; 0 for never.
    double limitSeconds = 0;
    // Where the trace's seconds count from: the start is stored in trace seconds too.
    std::optional<Clock::time_point> traceOrigin;
};

class Recorder;

// Gives the recorder the picture a recording starts with: calls recorder.OnDisplayFrame once
// with the display as it is. Called by Start, on its thread.
class DisplaySource {
  public:
    virtual ~DisplaySource() = default;
    virtual void SendCurrentPicture(Recorder& recorder) = 0;
};

class Recorder {
  public:
    // played: one track for each format the handset plays in; microphone: one for each format it
    // records in. Messages go to `messages` as "<programName>: <text>" lines. source may be null
    // (a recording then starts with the first picture that comes).
    Recorder(std::string programName, std::vector<TrackFormat> played,
             std::vector<TrackFormat> microphone, DisplaySource* source,
             std::FILE* messages = stderr);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts recording into path, whose extension picks the container (Containers.h). False with
    // a one-line reason, and nothing started, when a recording is running, the extension is
    // unknown, an option is out of range or the file cannot be created. The file is opened here;
    // the encoders start on the recording's thread.
    bool Start(const std::string& path, const RecordOptions& options, std::string& error);
    // Ends the running recording at this moment; its thread finishes the file. Nothing happens
    // when none runs.
    void Stop();
    // A recording runs: started, and neither stopped nor ended by itself.
    bool IsRecording() const;
    // Waits until every recording that is no longer running has finished its file.
    void WaitFinished();

    // The display as drawn at `time`: kPictureBytes bytes, valid during the call.
    void OnDisplayFrame(const uint8_t* picture, Clock::time_point time);
    // Sound as the handset played it (after its volume) or sent it (the microphone): 16-bit
    // little-endian PCM, channels interleaved, `bytes` bytes handed over at `time`. A format
    // without a track is left out.
    void OnPlayed(const uint8_t* pcm, std::size_t bytes, uint32_t rate, uint16_t channels,
                  Clock::time_point time);
    void OnMicrophone(const uint8_t* pcm, std::size_t bytes, uint32_t rate, uint16_t channels,
                      Clock::time_point time);

    class Session;

  private:
    void PushAudio(int source, const uint8_t* pcm, std::size_t bytes, uint32_t rate,
                   uint16_t channels, Clock::time_point time);
    // Joins the recordings whose thread has ended; waits for the others only when `wait`.
    void Reap(bool wait);

    const std::string m_program;
    const std::vector<TrackFormat> m_played;
    const std::vector<TrackFormat> m_microphone;
    DisplaySource* const m_source;
    std::FILE* const m_messages;

    // Set while a session may take data, so that the calls cost one load otherwise.
    std::atomic<bool> m_active{false};
    // Guards m_current against Start and Stop while a call hands it data.
    mutable std::mutex m_lock;
    Session* m_current = nullptr;
    // Every session not yet joined, the current one among them. Start/Stop's thread only.
    std::vector<std::unique_ptr<Session>> m_sessions;
};

}  // namespace record
