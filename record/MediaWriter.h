#pragma once
// The FFmpeg side of one recording: the container, the encoders, and the order in which their
// packets reach the file. One thread at a time: Open on the thread that starts the recording,
// the rest on the recording's own. FFmpeg's headers stay inside MediaWriter.cpp.
//
// Pictures are encoded as they come, with no encoder delay, so a picture is in the file with the
// next flush. Packets reach the container in time order across the streams: each is held until
// no stream can still produce an earlier one (the sound tracks as their encoders move on, the
// picture up to the horizon the caller names).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "record/Containers.h"

namespace record {

struct WriterTrack {
    std::string title;
    uint32_t rate;
    uint16_t channels;
};

struct WriterSetup {
    int scale = 1;
    std::vector<WriterTrack> tracks;
    // The container's tags, in order.
    std::vector<std::pair<std::string, std::string>> tags;
};

class MediaWriter {
  public:
    // Creates or truncates the file at path, after checking that this FFmpeg has the encoders.
    // Null with a one-line reason.
    static std::unique_ptr<MediaWriter> Open(const std::string& path, const ContainerChoice& choice,
                                             std::string& error);
    // Closes the file; without Finish it has no trailer (and plays as far as it was flushed).
    ~MediaWriter();
    MediaWriter(const MediaWriter&) = delete;
    MediaWriter& operator=(const MediaWriter&) = delete;

    // Opens the encoders and writes the file's header.
    bool Begin(const WriterSetup& setup, std::string& error);
    // A display picture (kPictureBytes, rows bottom-up) timeUs after the start. A time that is
    // not after the previous picture's in the container's units moves one unit later.
    bool WritePicture(const uint8_t* picture, int64_t timeUs, std::string& error);
    // frames sample frames of 16-bit little-endian PCM (channels interleaved) appended to the
    // track; pcm null for silence.
    bool WriteAudio(std::size_t track, const uint8_t* pcm, int64_t frames, std::string& error);
    // Writes every held packet that no stream can overtake any more, when no picture stamped
    // before videoHorizonUs is still to come; then, with `flush`, ends the container's piece
    // (cluster or fragment) and flushes the file.
    bool Write(int64_t videoHorizonUs, bool flush, std::string& error);
    // Drains the encoders, writes everything and the trailer (the last picture lasting until
    // endUs), and closes the file.
    bool Finish(int64_t endUs, std::string& error);

    // The container's time unit of the picture stream, in microseconds (after Begin).
    int64_t PictureTickUs() const;

  private:
    MediaWriter();
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace record
