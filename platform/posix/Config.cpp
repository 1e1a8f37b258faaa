#include "platform/Config.h"

#include <cstdlib>
#include <cstring>

#include "platform/framework/File.h"

namespace platform {

std::string ConfigFilePath() {
    const char* path = std::getenv("QUIBB_REGISTRY_FILE");
    return (path != nullptr && path[0] != '\0') ? std::string(path)
                                                : std::string(kDefaultConfigFile);
}

bool ReadConfigValue(const char* name, char* buffer, std::size_t size) {
    return ReadConfigValueFrom(ConfigFilePath().c_str(), name, buffer, size);
}

namespace {

// The file as far as kMaxConfigBytes; false when it is no regular file that opens at once.
bool ReadBoundedFile(const char* path, std::string& contents) {
    CFile file;
    if (!file.Open(path, CFile::modeRead)) {
        return false;
    }
    // Sized to the limit first, then cut to the bytes actually read; anything beyond the limit is
    // invisible to the lookup.
    contents.resize(kMaxConfigBytes);
    contents.resize(file.Read(contents.data(), static_cast<UINT>(contents.size())));
    return true;
}

}  // namespace

// On false the buffer is untouched, so a caller may preload it with a default.
bool ReadConfigValueFrom(const char* path, const char* name, char* buffer, std::size_t size) {
    std::string contents;
    if (!ReadBoundedFile(path, contents)) {
        return false;
    }
    const std::size_t nameLength = std::strlen(name);
    std::size_t lineStart = 0;
    while (lineStart < contents.size()) {
        std::size_t lineEnd = contents.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = contents.size();
        }
        const std::size_t lineLength = lineEnd - lineStart;
        // The length test keeps the '=' lookup inside this line. For the name "Port", "Port=80"
        // matches, while "Ports=1" has 's' at index 4 and is passed over; leading blanks also
        // prevent a match.
        if (lineLength > nameLength && contents.compare(lineStart, nameLength, name) == 0 &&
            contents[lineStart + nameLength] == '=') {
            std::string text =
                contents.substr(lineStart + nameLength + 1, lineLength - nameLength - 1);
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            // The first line with the name counts, whether it fits or not.
            if (text.size() + 1 > size) {
                // The terminator counts: "80" needs a size of at least 3.
                return false;
            }
            std::memcpy(buffer, text.c_str(), text.size() + 1);
            return true;
        }
        // After a last line without a newline this lands past the end and stops the loop.
        lineStart = lineEnd + 1;
    }
    return false;
}

std::string DefaultGatewayText() {
    const char* text = std::getenv("QUIBB_DEFAULT_GATEWAY");
    return (text != nullptr && text[0] != '\0') ? std::string(text) : std::string("127.0.0.1");
}

}  // namespace platform
