/*
 * Draws random receipt numbers and brings typed ones to the same form, over one digit alphabet, so
 * the two compare as plain text.
 */
#include "intake/receipts.h"

#include "util/crypto.h"

#include <cstdint>

namespace receiver {
namespace {
constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int kReceiptDigits = 10;
}  // namespace

std::string newReceipt() {
    std::uint64_t bits = 0;
    randomBytes(&bits, sizeof bits);
    std::string out = "VO-";
    for (int i = 0; i < kReceiptDigits; ++i) {
        if (i == 5) out += '-';
        // Five bits pick one of 32 digits; ten rounds use 50 of the 64.
        out += kDigits[bits & 31];
        bits >>= 5;
    }
    return out;
}

std::string normalizeReceipt(const std::string& typed) {
    std::string digits;
    for (char c : typed) {
        if (c == ' ' || c == '-' || c == '\t') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        digits += c;
    }
    // Only at twelve characters is VO a prefix: ten may begin with V0 typed as VO.
    if (digits.size() == kReceiptDigits + 2 && digits.compare(0, 2, "VO") == 0) digits.erase(0, 2);
    if (digits.size() != kReceiptDigits) return {};
    std::string out = "VO-";
    for (int i = 0; i < kReceiptDigits; ++i) {
        char c = digits[static_cast<std::size_t>(i)];
        // After the prefix check, which needs its O, and before the lookup, whose alphabet lacks
        // these letters.
        if (c == 'O') c = '0';
        if (c == 'I' || c == 'L') c = '1';
        bool known = false;
        for (const char* d = kDigits; *d; ++d) known = known || *d == c;
        if (!known) return {};
        if (i == 5) out += '-';
        out += c;
    }
    return out;
}

}  // namespace receiver
