#include "record/Containers.h"

#include <cctype>

namespace record {

namespace {

struct Extension {
    const char* suffix;
    ContainerChoice choice;
};

constexpr Extension kExtensions[] = {
    {".mkv", {Container::kMatroska, "matroska", "ffv1", "flac", true}},
    {".webm", {Container::kWebm, "webm", "libvpx-vp9", "libvorbis", false}},
    {".mp4", {Container::kMp4, "mp4", "libx264rgb", "alac", true}},
};

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    const std::size_t at = text.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<ContainerChoice> ChooseContainer(const std::string& path) {
    // The name must be more than its extension, and a directory's slash is no name.
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const Extension& extension : kExtensions) {
        if (name.size() > std::char_traits<char>::length(extension.suffix) &&
            EndsWithNoCase(name, extension.suffix)) {
            return extension.choice;
        }
    }
    return std::nullopt;
}

const char* ContainerHint() {
    return "the file name must end in .mkv (FFV1, FLAC), .webm (VP9, Vorbis) or .mp4 "
           "(H.264, ALAC)";
}

}  // namespace record
