#include "tools/ctl/Keys.h"

#include <cstdio>

#include "platform/framework/Messages.h"
#include "skin/KeyCodes.h"

namespace ctl {
namespace {

struct NameForPcKey {
    const char* name;
    WPARAM virtualKey;
};

// The handset decides which key a PC key works; each name borrows the PC key that works the same
// handset key, so the masks come from the handset's own key code table.
constexpr NameForPcKey kNames[] = {
    {"0", VK_0},          {"1", VK_0 + 1},      {"2", VK_0 + 2},      {"3", VK_0 + 3},
    {"4", VK_0 + 4},      {"5", VK_0 + 5},      {"6", VK_0 + 6},      {"7", VK_0 + 7},
    {"8", VK_0 + 8},      {"9", VK_0 + 9},      {"up", VK_UP},        {"down", VK_DOWN},
    {"left", VK_LEFT},    {"right", VK_RIGHT},  {"ok", VK_RETURN},    {"soft1", VK_F1},
    {"soft2", VK_F1 + 1}, {"soft3", VK_F1 + 2}, {"soft4", VK_F1 + 3},
};

std::vector<NamedKey> BuildNames() {
    std::vector<NamedKey> names;
    for (const NameForPcKey& entry : kNames) {
        names.push_back({entry.name, KeyMaskForIndex(KeyIndexForVirtualKey(entry.virtualKey))});
    }
    return names;
}

}  // namespace

const std::vector<NamedKey>& KeyNames() {
    static const std::vector<NamedKey> names = BuildNames();
    return names;
}

bool MaskForKeyName(std::string_view name, uint16_t& mask) {
    for (const NamedKey& key : KeyNames()) {
        if (key.name == name) {
            mask = key.mask;
            return true;
        }
    }
    return false;
}

std::string DescribeMask(uint16_t mask) {
    if (mask == 0) {
        return "up";
    }
    // The digits come first in KeyNames, so a shared mask reads as its digit.
    for (const NamedKey& key : KeyNames()) {
        if (key.mask == mask) {
            return "down " + key.name;
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "down 0x%04x", static_cast<unsigned>(mask));
    return text;
}

}  // namespace ctl
