#include "platform/Config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string ConfigFilePath() {
    const char* path = std::getenv("QUIBB_REGISTRY_FILE");
    return (path != nullptr && path[0] != '\0') ? std::string(path)
                                                : std::string(kDefaultConfigFile);
}

bool ReadConfigValue(const char* name, char* buffer, std::size_t size) {
    return ReadConfigValueFrom(ConfigFilePath().c_str(), name, buffer, size);
}

bool ReadConfigValueFrom(const char* path, const char* name, char* buffer, std::size_t size) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    const std::size_t nameLength = std::strlen(name);
    std::string line;
    bool found = false;
    std::string text;
    int c = 0;
    while (!found && c != EOF) {
        line.clear();
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
            line.push_back(static_cast<char>(c));
        }
        if (line.size() > nameLength && line.compare(0, nameLength, name) == 0 &&
            line[nameLength] == '=') {
            text = line.substr(nameLength + 1);
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            found = true;
        }
    }
    std::fclose(file);
    if (!found || text.size() + 1 > size) {
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

std::string DefaultGatewayText() {
    const char* text = std::getenv("QUIBB_DEFAULT_GATEWAY");
    return (text != nullptr && text[0] != '\0') ? std::string(text) : std::string("127.0.0.1");
}

}  // namespace platform
