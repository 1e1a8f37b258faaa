#include "app/RecordCommand.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/Socket.h"

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// The first word of text, taken off it.
std::string_view TakeWord(std::string_view& text) {
    text = Trim(text);
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

bool ParseNumber(std::string_view text, double& value) {
    const std::string copy(text);
    if (copy.empty() || copy.size() > 32) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtod(copy.c_str(), &end);
    return errno == 0 && end == copy.c_str() + copy.size() && std::isfinite(value);
}

RecordCommandResult Refuse(std::string text) {
    return RecordCommandResult{false, std::move(text)};
}

}  // namespace

RecordCommandResult RunRecordCommand(record::Recorder& recorder, std::string_view arguments,
                                     const record::RecordOptions& defaults) {
    const std::string_view verb = TakeWord(arguments);
    if (verb == "stop" || verb == "show") {
        if (!Trim(arguments).empty()) {
            return Refuse("record " + std::string(verb) + " takes nothing more");
        }
        const bool running = recorder.IsRecording();
        if (verb == "show") {
            return {true, running ? "recording" : "not recording"};
        }
        recorder.Stop();
        return {true, running ? "stopped" : "no recording was running"};
    }
    if (verb != "start") {
        return Refuse("record takes start [scale=N] [limit=SECONDS] FILE, stop or show, not \"" +
                      platform::QuoteForError(std::string(verb)) + "\"");
    }
    record::RecordOptions options = defaults;
    for (;;) {
        std::string_view rest = arguments;
        const std::string_view word = TakeWord(rest);
        double value = 0;
        if (word.rfind("scale=", 0) == 0) {
            if (!ParseNumber(word.substr(6), value) || value != std::floor(value) || value < 1 ||
                value > record::kMaxScale) {
                return Refuse("scale is a whole number from 1 to " +
                              std::to_string(record::kMaxScale) + ", not \"" +
                              platform::QuoteForError(std::string(word.substr(6))) + "\"");
            }
            options.scale = static_cast<int>(value);
        } else if (word.rfind("limit=", 0) == 0) {
            if (!ParseNumber(word.substr(6), value) || value <= 0) {
                return Refuse("limit is a number of seconds above 0, not \"" +
                              platform::QuoteForError(std::string(word.substr(6))) + "\"");
            }
            options.limitSeconds = value;
        } else {
            break;
        }
        arguments = rest;
    }
    const std::string path(Trim(arguments));
    if (path.empty()) {
        return Refuse("record start needs a file name");
    }
    std::string error;
    if (!recorder.Start(path, options, error)) {
        return Refuse(error);
    }
    return {true, "recording into " + platform::QuoteForError(path)};
}
