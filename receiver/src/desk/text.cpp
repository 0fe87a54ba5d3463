// Typed filters checked, pasted receipts found, players' invisible characters made visible.
#include "desk/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <regex>

#include "intake/receipts.h"

namespace receiver {
namespace {

// Checks, normalises and rewrites UTF-8 text one code point at a time. The loops rely on U8_NEXT,
// which moves the index itself and yields a negative value for ill-formed bytes. filterTextOk and
// nfkc turn such text down, while visibleText shows the damage and keeps the rest; receiptIn
// builds on nfkc and leaves the final word on a receipt to normalizeReceipt.
bool hidden(UChar32 c) {
    // Has to come first, because these selectors are themselves default-ignorable and would be
    // reported as hidden below.
    if (c >= 0xFE00 && c <= 0xFE0F) return false;   // variation selectors
    const auto type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
           type == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

}  // namespace

bool filterTextOk(const std::string& text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // Tabs and line breaks lie below 0x20 and are refused as well.
        if (c < 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

std::string nfkc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return {};
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<std::int32_t>(text.size());
    // Checked beforehand because fromUTF8 does not fail on ill-formed bytes: it puts U+FFFD in
    // their place.
    for (std::int32_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) return {};
    }
    icu::UnicodeString normalized = n->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return {};
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

std::string receiptIn(const std::string& pasted) {
    // Limits the work of the normalisation and the regular expressions below.
    if (pasted.size() > 4096) return {};
    std::string text = nfkc(pasted);
    // After NFKC full-width letters are plain ASCII, so this raises them too; other letters are
    // left alone, whatever the locale.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::string whole = normalizeReceipt(text); !whole.empty()) return whole;
    // Crockford digits with the misread letters the typed form accepts (O, I, L).
    static const std::regex withPrefix("(^|[^0-9A-Z])VO[\\s-]*([0-9A-Z]{5})[\\s-]*([0-9A-Z]{5})(?![0-9A-Z])");
    // Without the prefix the hyphen is required, or two neighbouring five-letter words would count
    // as a receipt.
    static const std::regex bare("(^|[^0-9A-Z])([0-9A-Z]{5})-([0-9A-Z]{5})(?![0-9A-Z])");
    // The prefixed form is sought through the whole text first, so it wins over a bare one
    // standing earlier. Both patterns use group 1 for the character before, as this regex grammar
    // has no lookbehind, and groups 2 and 3 for the halves.
    for (const std::regex* re : {&withPrefix, &bare}) {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), *re); it != std::sregex_iterator(); ++it) {
            // A candidate that normalizeReceipt turns down does not end the search; the next match
            // is tried.
            std::string found = normalizeReceipt((*it)[2].str() + (*it)[3].str());
            if (!found.empty()) return found;
        }
    }
    return {};
}

std::string visibleText(const std::string& text, bool jsonStyle) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // A JSON text's own line ends (its strings have theirs escaped) stay.
        if (c >= 0 && (!hidden(c) || (jsonStyle && c == '\n'))) {
            out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
            continue;
        }
        // Ill-formed bytes are shown as the replacement character's number, since they have no
        // code point of their own.
        if (c < 0) c = 0xFFFD;
        char buf[24];
        if (jsonStyle && c <= 0xFFFF)
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        else if (jsonStyle)   // outside the first plane: its surrogate pair
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(U16_LEAD(c)),
                          static_cast<unsigned>(U16_TRAIL(c)));
        else
            std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

}  // namespace receiver
