#include "link/LinkConditions.h"

#include <array>
#include <cctype>

namespace {

// Figures a person would meet on such a network; README.md lists them.
constexpr std::array<LinkPreset, 3> kPresets{{
    {"good", {5, 2, 0}, "a quiet WLAN close to its access point"},
    {"busy", {40, 20, 2000}, "a shared WLAN with many stations"},
    {"edge", {150, 60, 256}, "the edge of coverage: weak signal, many retries"},
}};

constexpr std::size_t kQuoteLimit = 64;

std::string Quote(std::string_view text) {
    if (text.size() <= kQuoteLimit) {
        return "\"" + std::string(text) + "\"";
    }
    return "\"" + std::string(text.substr(0, kQuoteLimit)) + "...\"";
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string PresetNames() {
    std::string names;
    for (const LinkPreset& preset : kPresets) {
        names += (names.empty() ? "" : ", ") + std::string(preset.name);
    }
    return names;
}

// A decimal number with an optional fraction and then a unit out of units (each with its
// multiplier), the whole value a whole number after the multiplier. False for anything else,
// a value above max included.
struct Unit {
    std::string_view name;
    uint64_t multiplier;
};
bool ParseAmount(std::string_view text, std::span<const Unit> units, uint64_t max, uint32_t& out) {
    std::size_t at = 0;
    uint64_t whole = 0;
    std::size_t wholeDigits = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        if (++wholeDigits > 10) {
            return false;
        }
        whole = whole * 10 + static_cast<uint64_t>(text[at] - '0');
        ++at;
    }
    uint64_t fraction = 0;
    uint64_t scale = 1;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t fractionDigits = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            if (++fractionDigits > 6) {
                return false;
            }
            fraction = fraction * 10 + static_cast<uint64_t>(text[at] - '0');
            scale *= 10;
            ++at;
        }
        if (fractionDigits == 0) {
            return false;
        }
    }
    if (wholeDigits == 0) {
        return false;
    }
    const std::string_view unitText = text.substr(at);
    for (const Unit& unit : units) {
        if (!EqualsIgnoringCase(unitText, unit.name)) {
            continue;
        }
        const uint64_t scaled = (whole * scale + fraction) * unit.multiplier;
        if (scaled % scale != 0 || scaled / scale > max) {
            return false;
        }
        out = static_cast<uint32_t>(scaled / scale);
        return true;
    }
    return false;
}

constexpr Unit kTimeUnits[] = {{"", 1}, {"ms", 1}, {"s", 1000}};
constexpr Unit kRateUnits[] = {{"", 1},     {"k", 1},       {"kbit", 1},     {"kbit/s", 1},
                               {"M", 1000}, {"Mbit", 1000}, {"Mbit/s", 1000}};

std::string UnknownItem(std::string_view item) {
    return Quote(item) + " is no link condition: use off, a preset (" + PresetNames() +
           ") or [up.|down.]delay=, jitter=, rate=";
}

// One item; false with error set.
bool ApplyItem(std::string_view item, LinkConditions& conditions, std::string& error) {
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
        if (EqualsIgnoringCase(item, "off") || EqualsIgnoringCase(item, "none")) {
            conditions = LinkConditions{};
            return true;
        }
        for (const LinkPreset& preset : kPresets) {
            if (EqualsIgnoringCase(item, preset.name)) {
                conditions.up = preset.each;
                conditions.down = preset.each;
                return true;
            }
        }
        error = UnknownItem(item);
        return false;
    }
    std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    bool up = true;
    bool down = true;
    if (key.starts_with("up.")) {
        down = false;
        key.remove_prefix(3);
    } else if (key.starts_with("down.")) {
        up = false;
        key.remove_prefix(5);
    }
    uint32_t amount = 0;
    uint32_t DirectionConditions::*field = nullptr;
    if (key == "delay" || key == "jitter") {
        if (!ParseAmount(value, kTimeUnits, kMaxLinkDelayMs, amount)) {
            error = Quote(item) + ": a time of 0 to " + std::to_string(kMaxLinkDelayMs) +
                    " ms is expected, such as 80ms or 1.5s";
            return false;
        }
        field = key == "delay" ? &DirectionConditions::delayMs : &DirectionConditions::jitterMs;
    } else if (key == "rate") {
        if (EqualsIgnoringCase(value, "off") || EqualsIgnoringCase(value, "none")) {
            amount = 0;
        } else if (!ParseAmount(value, kRateUnits, kMaxLinkRateKbps, amount) || amount == 0) {
            error = Quote(item) + ": a rate of 1 to " + std::to_string(kMaxLinkRateKbps) +
                    " kbit/s is expected, such as 256k or 2M, or off for no limit";
            return false;
        }
        field = &DirectionConditions::rateKbps;
    } else {
        error = UnknownItem(item);
        return false;
    }
    if (up) {
        conditions.up.*field = amount;
    }
    if (down) {
        conditions.down.*field = amount;
    }
    return true;
}

bool CheckJitter(const DirectionConditions& direction, const char* name, std::string& error) {
    if (direction.jitterMs <= direction.delayMs) {
        return true;
    }
    error = std::string("the ") + name + " jitter of " + std::to_string(direction.jitterMs) +
            " ms is more than its delay of " + std::to_string(direction.delayMs) +
            " ms; a chunk's delay lies between delay - jitter and delay + jitter";
    return false;
}

std::string TimeText(uint32_t ms) {
    return std::to_string(ms) + "ms";
}

std::string RateText(uint32_t kbps) {
    return kbps % 1000 == 0 ? std::to_string(kbps / 1000) + "M" : std::to_string(kbps) + "k";
}

// One field of both directions: unprefixed when they agree, else each direction's own.
void AppendField(const LinkConditions& conditions, uint32_t DirectionConditions::*field,
                 const char* key, std::string (*text)(uint32_t), std::string& out) {
    const auto item = [&](const char* prefix, uint32_t value) {
        if (value != 0) {
            out += (out.empty() ? "" : ",") + std::string(prefix) + key + "=" + text(value);
        }
    };
    const uint32_t up = conditions.up.*field;
    const uint32_t down = conditions.down.*field;
    if (up == down) {
        item("", up);
    } else {
        item("up.", up);
        item("down.", down);
    }
}

}  // namespace

std::span<const LinkPreset> LinkPresets() {
    return kPresets;
}

bool ParseLinkDuration(std::string_view text, uint32_t maxMs, uint32_t& ms) {
    uint32_t parsed = 0;
    if (!ParseAmount(text, kTimeUnits, maxMs, parsed) || parsed == 0) {
        return false;
    }
    ms = parsed;
    return true;
}

bool ParseLinkConditions(std::string_view text, LinkConditions& conditions, std::string& error) {
    if (text.empty()) {
        error =
            "no link conditions given; for example delay=80ms,jitter=20ms,rate=256k or a "
            "preset (" +
            PresetNames() + ")";
        return false;
    }
    LinkConditions result = conditions;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string_view item =
            text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        if (item.empty()) {
            error = "an empty item in " + Quote(text) + "; items are separated by single commas";
            return false;
        }
        if (!ApplyItem(item, result, error)) {
            return false;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        at = comma + 1;
    }
    if (!CheckJitter(result.up, "up", error) || !CheckJitter(result.down, "down", error)) {
        return false;
    }
    conditions = result;
    return true;
}

std::string FormatLinkConditions(const LinkConditions& conditions) {
    std::string out;
    AppendField(conditions, &DirectionConditions::delayMs, "delay", TimeText, out);
    AppendField(conditions, &DirectionConditions::jitterMs, "jitter", TimeText, out);
    AppendField(conditions, &DirectionConditions::rateKbps, "rate", RateText, out);
    return out.empty() ? "off" : out;
}
