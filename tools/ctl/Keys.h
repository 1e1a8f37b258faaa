#pragma once
// The names that quibb-ctl gives the handset's keys, and the masks they send.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

struct NamedKey {
    std::string name;
    uint16_t mask = 0;
};

// Every key name in the order --help and `keys` list them: the digits, the ring, the soft keys.
// A ring key shares its mask with a digit (up is 2, ok is 5), as on the handset.
const std::vector<NamedKey>& KeyNames();

// False for a name that is not in KeyNames.
bool MaskForKeyName(std::string_view name, uint16_t& mask);

// What watch prints for a reported mask: "up" for 0, "down NAME" for a single known key (a digit
// rather than its ring name), "down 0xMMMM" for anything else.
std::string DescribeMask(uint16_t mask);

}  // namespace ctl
