// The scripted stand-in of platform/profile.h (fake_profile.cpp): the values of one
// profile, by file, section and key as `values[path][section + u"/" + key]` (names
// matched exactly). A missing file, section or key gives the default. profileReadString
// cuts a value to the capacity and terminates it; profileReadInt reads optional blanks,
// a sign and decimal digits (0 without any), the default for an empty value. Every read
// is noted in `reads` as "<section>/<key>".
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/profile.h"

struct FakeProfile {
    std::map<std::u16string, std::map<std::u16string, std::u16string>> values;
    std::vector<std::u16string> reads;
};

extern FakeProfile fakeProfile;
