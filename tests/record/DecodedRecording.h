#pragma once
// A recording read back through FFmpeg, for the recorder's tests: its tags, each stream's
// title, the display's frames as 0x00RRGGBB pixels top-down with their times, and each sound
// track's samples as 16-bit values, channels interleaved.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace record_test {

struct DecodedFrame {
    int64_t timeUs;
    std::vector<uint32_t> pixels;  // width x height, rows top-down
};

struct DecodedTrack {
    std::string title;
    std::string codec;
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;
};

struct Decoded {
    bool ok = false;
    std::string error;
    std::map<std::string, std::string> tags;
    std::string videoCodec;
    int width = 0;
    int height = 0;
    std::vector<DecodedFrame> frames;
    std::vector<DecodedTrack> tracks;
    int streams = 0;
};

Decoded DecodeRecording(const std::string& path);

}  // namespace record_test
