// Building an Incoming: the body's hash computed beside its bytes.
#include "intake/incoming.h"

#include <unicode/ustring.h>

#include <utility>
#include <vector>

#include "util/crypto.h"

namespace receiver {

std::string keptUserAgent(std::string_view header, std::size_t maxBytes) {
    if (header.empty()) return {};
    // Through UTF-16 with ICU's substitution of ill-formed bytes, and back.
    UErrorCode err = U_ZERO_ERROR;
    // One UTF-16 unit per byte is enough: no byte yields more than one unit, and a four-byte
    // character yields two.
    std::vector<UChar> wide(header.size() + 1);
    int32_t wideLength = 0;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, header.data(),
                         static_cast<int32_t>(header.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return {};
    // A unit takes at most three bytes in UTF-8, as U+FFFD does, so one bad byte can grow to
    // three; the limit is therefore applied after the conversion.
    std::string out(static_cast<std::size_t>(wideLength) * 3, '\0');
    int32_t outLength = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, wide.data(), wideLength, &err);
    if (U_FAILURE(err)) return {};
    out.resize(static_cast<std::size_t>(outLength));
    if (out.size() > maxBytes) {
        // out[cut] is the first byte dropped. With maxBytes 4, "abc" and a three-byte character,
        // cut goes from 4 to 3 and "abc" stays.
        std::size_t cut = maxBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;   // a continuation byte
        out.resize(cut);
    }
    return out;
}

Incoming makeIncoming(std::string body, Report report, std::string sender, std::string userAgent,
                      std::int64_t receivedMs) {
    Incoming in;
    // Hashed before the move below, which leaves body without its bytes.
    in.bodyHash = sha256Hex(body);
    in.body = std::move(body);
    in.sender = std::move(sender);
    in.userAgent = std::move(userAgent);
    in.receivedMs = receivedMs;
    in.report = std::move(report);
    return in;
}

}  // namespace receiver
