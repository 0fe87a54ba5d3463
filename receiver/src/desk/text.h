// Text the desk and the API take from administrators and show of players: checks of typed
// filters, NFKC (ICU), receipt numbers found inside pasted text, and invisible characters
// made visible.
#pragma once

#include <string>

namespace receiver {

// Pure functions: any thread; never throw but std::bad_alloc.

// True when the text is well-formed UTF-8 without control characters (C0, DEL, C1): what a
// text filter may hold.
bool filterTextOk(const std::string& text);

// The text in Unicode normalisation form KC (full-width letters and digits to ASCII, the
// ideographic and the non-breaking space to a space, …); ill-formed UTF-8 gives "".
std::string nfkc(const std::string& text);

// The receipt number in pasted text, canonical ("VO-7K3QZ-M1X9D"): the whole text as
// normalizeReceipt takes it, else the first "VO-XXXXX-XXXXX" (any case, spaces or hyphens
// between the parts) or bare "XXXXX-XXXXX" standing on its own inside it, after NFKC.
// Empty when there is none.
std::string receiptIn(const std::string& pasted);

// Players' text for a page: every control character (C0, DEL, C1), format character
// (direction controls, zero-width characters, the byte-order mark, …), line or paragraph
// separator and other default-ignorable character shown as "<U+202E>"; ill-formed bytes as
// "<U+FFFD>". Variation selectors stay (they only choose a glyph). jsonStyle: as "\u202e"
// instead, which keeps a JSON text valid JSON (its own line ends stay).
std::string visibleText(const std::string& text, bool jsonStyle = false);

}  // namespace receiver
