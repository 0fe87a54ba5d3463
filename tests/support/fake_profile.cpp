/*
 * Looks settings up in nested maps held by fakeProfile. Both readers go through find, which logs
 * the name before searching, so reads that fall back to a default are logged too.
 */
#include "support/fake_profile.h"

FakeProfile fakeProfile;

namespace {

const std::u16string* find(const char16_t* section, const char16_t* key, const char16_t* path) {
    std::u16string name = std::u16string(section) + u"/" + key;
    fakeProfile.reads.push_back(name);
    auto file = fakeProfile.values.find(path);
    if (file == fakeProfile.values.end()) return nullptr;
    auto value = file->second.find(name);
    // The pointer leads into the map itself, so a key present with empty text differs from a
    // missing one, which gives null.
    return value == file->second.end() ? nullptr : &value->second;
}

}  // namespace

int profileReadString(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                      char16_t* out, int capacity, const char16_t* path) {
    const std::u16string* value = find(section, key, path);
    std::u16string text = value != nullptr ? *value : (defaultText != nullptr ? defaultText : u"");
    if (capacity <= 0) return 0;
    size_t n = text.size() < (size_t)capacity - 1 ? text.size() : (size_t)capacity - 1;
    for (size_t i = 0; i < n; i++) out[i] = text[i];
    out[n] = 0;
    return (int)n;
}

int32_t profileReadInt(const char16_t* section, const char16_t* key, int32_t defaultValue,
                       const char16_t* path) {
    const std::u16string* value = find(section, key, path);
    if (value == nullptr || value->empty()) return defaultValue;
    size_t i = 0;
    while (i < value->size() && ((*value)[i] == u' ' || (*value)[i] == u'\t')) i++;
    bool negative = false;
    // The index moves past either sign, but only a minus sets negative.
    if (i < value->size() && ((*value)[i] == u'-' || (*value)[i] == u'+')) negative = (*value)[i++] == u'-';
    uint32_t number = 0;
    for (; i < value->size() && (*value)[i] >= u'0' && (*value)[i] <= u'9'; i++) {
        // Unsigned arithmetic makes overflow well defined: 4294967297 becomes 1.
        number = number * 10 + (uint32_t)((*value)[i] - u'0');  // wraps at 32 bits
    }
    // Parsing stops at the first non-digit, so "-12abc" gives -12 and "abc" gives 0.
    return (int32_t)(negative ? 0u - number : number);
}
