#pragma once
// What the handset's audio needs from the gateway link: the audio flags and the playback level
// figure of the status record, and the upload of a microphone buffer.
//
// SetAudioFlags and SetPlaybackLevel are called on the worker thread, SendAudio on the
// user-interface thread; an implementation serialises its own writes. The bytes of SendAudio
// are valid only during the call. Nothing is reported back: a lost upload is just lost.

#include <cstdint>

namespace audio {

class AudioLink {
  public:
    virtual ~AudioLink() = default;
    // Marks the mode in the status record's flag word: the link is handed AudioFlagsAfter
    // (AudioRules.h) of its current word and the mode, and stores that as given.
    virtual void SetAudioFlags(uint16_t audioMode) = 0;
    // Stores the figure, with the current time stamp, in the status record.
    virtual void SetPlaybackLevel(int16_t level) = 0;
    // One AudioUpload carrying the mode in its value field.
    virtual void SendAudio(const uint8_t* pcm, int32_t count, uint16_t audioMode) = 0;
};

}  // namespace audio
