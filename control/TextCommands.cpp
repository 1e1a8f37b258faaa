#include "control/TextCommands.h"

#include "platform/ControlDatagram.h"

namespace control {
namespace {

constexpr std::size_t kQuoteLimit = 64;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Whether text is UTF-8 without control characters other than tab.
bool IsText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || c > 0xF4 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// One line, within the channel's bound, cut at a character's start.
std::string Bounded(std::string answer) {
    for (char& c : answer) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    if (answer.size() <= platform::kMaxTextBytes) {
        return answer;
    }
    std::size_t cut = platform::kMaxTextBytes - 3;
    while (cut > 0 && (static_cast<unsigned char>(answer[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return answer.substr(0, cut) + "...";
}

}  // namespace

bool TextCommandTable::Register(const std::string& word, TextHandler handler) {
    if (word.empty() || word.find_first_of(" \t") != std::string::npos || !handler) {
        return false;
    }
    return m_handlers.emplace(word, std::move(handler)).second;
}

std::string TextCommandTable::Run(std::string_view command) const {
    if (!IsText(command)) {
        return "error: a command is one line of UTF-8 text";
    }
    std::size_t start = 0;
    while (start < command.size() && IsBlank(command[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < command.size() && !IsBlank(command[end])) {
        ++end;
    }
    const std::string_view word = command.substr(start, end - start);
    if (word.empty()) {
        return "error: an empty command";
    }
    const auto found = m_handlers.find(word);
    if (found == m_handlers.end()) {
        std::string known;
        for (const auto& entry : m_handlers) {
            known += (known.empty() ? "" : ", ") + entry.first;
        }
        return Bounded("error: unknown command '" + std::string(word.substr(0, kQuoteLimit)) +
                       (word.size() > kQuoteLimit ? "...'" : "'") +
                       (known.empty() ? "" : "; the commands are " + known));
    }
    while (end < command.size() && IsBlank(command[end])) {
        ++end;
    }
    const TextAnswer answer = found->second(command.substr(end));
    if (!answer.ok) {
        return Bounded("error: " + answer.text);
    }
    return Bounded(answer.text.empty() ? "ok" : "ok " + answer.text);
}

}  // namespace control
