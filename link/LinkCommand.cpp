#include "link/LinkCommand.h"

#include <vector>

#include "link/CVelkSocketKeyDisp.h"

namespace {

constexpr char kSubcommands[] = "set, show, stall, drop, reset, roam, down, up";

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

LinkCommandResult Ok(std::string text) {
    return {true, std::move(text)};
}

LinkCommandResult Refused(std::string text) {
    return {false, std::move(text)};
}

std::string Quoted(std::string_view word) {
    constexpr std::size_t kLimit = 64;
    return "'" + std::string(word.substr(0, kLimit)) + (word.size() > kLimit ? "...'" : "'");
}

}  // namespace

std::string DescribeLinkState(const CVelkSocketKeyDisp& link) {
    std::string text = FormatLinkConditions(link.Conditions());
    text += link.IsConnectionUp() ? "; connected" : "; not connected";
    if (link.OutOfCoverageUntilUp()) {
        text += "; out of coverage until link up";
    } else if (const uint32_t roamMs = link.RoamLeftMs(); roamMs > 0) {
        text += "; out of coverage for " + std::to_string(roamMs) + " ms more";
    } else {
        text += "; in coverage";
    }
    if (const uint32_t stallMs = link.StallLeftMs(); stallMs > 0) {
        text += "; stalled for " + std::to_string(stallMs) + " ms more";
    }
    return text;
}

LinkCommandResult RunLinkCommand(CVelkSocketKeyDisp& link, std::string_view arguments) {
    const std::vector<std::string_view> words = Words(arguments);
    if (words.empty()) {
        return Refused(std::string("link needs a subcommand: ") + kSubcommands);
    }
    const std::string_view command = words[0];
    const std::size_t extra = words.size() - 1;
    if (command == "set") {
        if (extra == 0) {
            return Refused(
                "link set needs conditions, such as delay=80ms,jitter=20ms,rate=256k "
                "or a preset");
        }
        std::string text;
        for (std::size_t i = 1; i < words.size(); ++i) {
            text += (i > 1 ? "," : "") + std::string(words[i]);
        }
        LinkConditions conditions = link.Conditions();
        std::string error;
        if (!ParseLinkConditions(text, conditions, error)) {
            return Refused(error);
        }
        link.SetLinkConditions(conditions);
        return Ok(FormatLinkConditions(conditions));
    }
    if (command == "stall" || command == "roam") {
        uint32_t ms = 0;
        if (extra != 1 || !ParseLinkDuration(words[1], kMaxLinkEventMs, ms)) {
            return Refused("link " + std::string(command) + " takes one time of 1 to " +
                           std::to_string(kMaxLinkEventMs) + " ms, such as 500 or 1.5s");
        }
        if (command == "stall") {
            link.StallFor(ms);
            return Ok("stalled for " + std::to_string(ms) + " ms");
        }
        link.Roam(ms);
        return Ok("out of coverage for " + std::to_string(ms) + " ms");
    }
    const bool known = command == "show" || command == "drop" || command == "reset" ||
                       command == "down" || command == "up";
    if (!known) {
        return Refused("unknown link subcommand " + Quoted(command) + "; the subcommands are " +
                       kSubcommands);
    }
    if (extra != 0) {
        return Refused("link " + std::string(command) + " takes no argument");
    }
    if (command == "show") {
        return Ok(DescribeLinkState(link));
    }
    if (command == "drop" || command == "reset") {
        if (!link.DropConnection(command == "reset")) {
            return Refused("no connection is up to " + std::string(command));
        }
        return Ok(command == "drop" ? "dropped" : "reset");
    }
    if (command == "down") {
        link.LeaveCoverage();
        return Ok("out of coverage until link up");
    }
    link.EnterCoverage();
    return Ok("in coverage");
}
