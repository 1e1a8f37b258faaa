#pragma once
// Link conditions: what the simulated WLAN between the handset and its gateway does to the TCP
// stream, in each direction, and the text that names them (`--link`, `link set`). Pure: no
// clock, no socket.
//
// Text: items separated by commas, applied left to right on top of the conditions given:
//   off (or none)          no condition in either direction
//   PRESET                 a preset's figures in both directions, replacing everything before
//   delay=T, jitter=T, rate=R         both directions
//   up.delay=T, down.rate=R, ...      one direction (up: handset to gateway, down: back)
// T is a time of 0 to 10000 ms: 80ms, 80 (milliseconds) or 1.5s. R is a rate of 1 to 1000000
// kbit/s: 256k, 256 (kbit/s), 2M (Mbit/s), or off for no limit. A chunk's delay lies between
// delay - jitter and delay + jitter, so jitter may not exceed the delay of its direction.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct DirectionConditions {
    uint32_t delayMs = 0;
    uint32_t jitterMs = 0;
    uint32_t rateKbps = 0;  // kbit/s of 1000 bits; 0 for no limit
    bool Any() const { return delayMs != 0 || jitterMs != 0 || rateKbps != 0; }
    bool operator==(const DirectionConditions&) const = default;
};

struct LinkConditions {
    DirectionConditions up;    // handset to gateway
    DirectionConditions down;  // gateway to handset
    bool Any() const { return up.Any() || down.Any(); }
    bool operator==(const LinkConditions&) const = default;
};

inline constexpr uint32_t kMaxLinkDelayMs = 10000;
inline constexpr uint32_t kMaxLinkRateKbps = 1000000;

// The named WLAN qualities; each applies to both directions.
struct LinkPreset {
    const char* name;
    DirectionConditions each;
    const char* what;  // for people: the kind of WLAN it stands for
};
std::span<const LinkPreset> LinkPresets();

// Applies text to conditions. False with conditions untouched and one line in error (naming
// the item at fault, at most 64 characters of it) for an empty text, an unknown item or key,
// a value out of range or without a usable unit, or a jitter larger than its delay.
bool ParseLinkConditions(std::string_view text, LinkConditions& conditions, std::string& error);

// A time as the conditions take it (80ms, 80 or 1.5s) of 1 to maxMs ms; false for anything
// else.
bool ParseLinkDuration(std::string_view text, uint32_t maxMs, uint32_t& ms);

// The conditions as text that ParseLinkConditions reads back to the same conditions when
// applied after "off": "off" for none, else delay, jitter and rate, each without a direction
// where both agree ("delay=80ms,jitter=20ms,up.rate=64k,down.rate=2M").
std::string FormatLinkConditions(const LinkConditions& conditions);
