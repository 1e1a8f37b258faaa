#pragma once
// Which file a recording becomes, chosen by the path's extension (any case): the container and
// the encoders that keep its picture exact.
//
//   .mkv   Matroska, FFV1 (RGB, range coder, every frame a key frame), FLAC
//   .webm  WebM, VP9 lossless (planar GBR, 4:4:4), Vorbis: WebM takes no lossless sound
//   .mp4   fragmented MP4, H.264 lossless in RGB (libx264rgb, qp 0), ALAC

#include <optional>
#include <string>

namespace record {

enum class Container { kMatroska, kWebm, kMp4 };

struct ContainerChoice {
    Container container;
    const char* muxer;         // libavformat's name
    const char* videoEncoder;  // libavcodec's names
    const char* audioEncoder;
    bool losslessAudio;
};

// None for a path without one of the three extensions.
std::optional<ContainerChoice> ChooseContainer(const std::string& path);
// The one line that says which extensions a recording may have.
const char* ContainerHint();

}  // namespace record
