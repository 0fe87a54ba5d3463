// Receipt numbers: "VO-" and ten Crockford base32 digits (50 bits from the system's random
// source) in two groups, e.g. "VO-7K3QZ-M1X9D": short enough to read aloud and to type
// from a screenshot, and without the letters I, L, O and U that are easily misread.
#pragma once

#include <cstddef>
#include <string>

namespace receiver {


std::string newReceipt();

// A receipt as an administrator may type it (lower case, spaces, without "VO-", O for 0,
// I and L for 1) in its canonical form; empty when it cannot be one.
std::string normalizeReceipt(const std::string& typed);

}  // namespace receiver
