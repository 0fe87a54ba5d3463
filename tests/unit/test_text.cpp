// Text helpers: the UTF-16 format, the truncating copies and the UTF-8/UTF-16 codec.
// The same table runs on both builds, so both print the same digits and cut alike.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "common/text.h"

namespace {

std::string utf8(const char16_t* text) {
    char out[1024];
    EXPECT_GT(utf16ToUtf8(text, out, sizeof out), 0);
    return out;
}

}  // namespace

TEST(FormatText16, ConversionsTable) {
    struct Case {
        const char* name;
        std::u16string expected;
        int returned;
        char16_t out[128];
    };
    Case cases[8] = {};
    int i = 0;
    cases[i].name = "halves round to the even digit";
    cases[i].returned = formatText16(cases[i].out, 128, u"%.0f %.0f %.1f %.1f", 12.5, 13.5, 0.25, 0.35);
    cases[i++].expected = u"12 14 0.2 0.3";
    cases[i].name = "UTF-16 text with width and precision in units";
    cases[i].returned = formatText16(cases[i].out, 128, u"[%-10s][%6s][%.2s]", u"ping", u"延遲", u"成功失敗");
    cases[i++].expected = u"[ping      ][    延遲][成功]";
    cases[i].name = "integers of every length";
    cases[i].returned = formatText16(cases[i].out, 128, u"%d %lu %lld %5d|%-5d|%05d %x", -7,
                                     4000000000UL, -9000000000LL, 42, 42, 42, 255u);
    cases[i++].expected = u"-7 4000000000 -9000000000    42|42   |00042 ff";
    cases[i].name = "star width, a negative one aligns left";
    cases[i].returned = formatText16(cases[i].out, 128, u"[%*d][%*d][%*s]", 4, 1, -4, 2, -3, u"a");
    cases[i++].expected = u"[   1][2   ][a  ]";
    cases[i].name = "percent, character, unknown conversion and a lone percent at the end";
    cases[i].returned = formatText16(cases[i].out, 128, u"100%% %c %q %", (int)u'好');
    cases[i++].expected = u"100% 好 %q %";
    cases[i].name = "a null text";
    cases[i].returned = formatText16(cases[i].out, 128, u"%s", (const char16_t*)nullptr);
    cases[i++].expected = u"(null)";
    cases[i].name = "a huge width is kept within bounds";
    cases[i].returned = formatText16(cases[i].out, 128, u"%99999d", 1);
    cases[i++].expected = std::u16string(127, u' ');
    cases[i].name = "empty format";
    cases[i].returned = formatText16(cases[i].out, 128, u"");
    cases[i++].expected = u"";
    for (int k = 0; k < i; k++) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(std::u16string(cases[k].out), cases[k].expected);
        bool cut = cases[k].expected.size() == 127;
        EXPECT_EQ(cases[k].returned, cut ? -1 : (int)cases[k].expected.size());
    }
}

TEST(FormatText16, CutsAndTerminates) {
    char16_t out[6];
    for (char16_t& c : out) c = u'#';
    EXPECT_EQ(formatText16(out, 6, u"%s=%d", u"abc", 12345), -1);
    EXPECT_EQ(std::u16string(out), u"abc=1");
    EXPECT_EQ(formatText16(out, 6, u"%s", u"abcde"), 5);  // exactly fills
    EXPECT_EQ(formatText16(out, 1, u"x"), -1);
    EXPECT_EQ(out[0], 0);
    out[0] = u'#';
    EXPECT_EQ(formatText16(out, 0, u"x"), -1);
    EXPECT_EQ(out[0], u'#');  // nothing written at all
}

TEST(CopyText, CutsAndTerminates) {
    char16_t wide[4];
    copyText16(wide, 4, u"延遲時間");
    EXPECT_EQ(std::u16string(wide), u"延遲時");
    char narrow[4];
    copyText8(narrow, 4, "abcdef");
    EXPECT_STREQ(narrow, "abc");
    copyText8(narrow, 4, "");
    EXPECT_STREQ(narrow, "");
    char untouched = '#';
    copyText8(&untouched, 0, "abc");
    EXPECT_EQ(untouched, '#');
}

TEST(Utf, ConversionTable) {
    struct Case {
        const char* name;
        const char* bytes;
        std::u16string units;
        bool roundTrip;  // UTF-16 → UTF-8 gives the bytes back
    };
    const Case cases[] = {
        {"ASCII", "abc", u"abc", true},
        {"two and three bytes", "\xC3\xA9\xE5\xBB\xB6", u"é延", true},
        {"four bytes become a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"stray continuation byte", "a\x80z", u"a\uFFFDz", false},
        {"invalid lead byte", "\xFF", u"\uFFFD", false},
        {"cut sequence keeps the next byte", "\xE5\xBBz", u"\uFFFDz", false},
        {"overlong encoding", "\xE0\x80\xAF", u"\uFFFD", false},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD", false},
        {"empty", "", u"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char16_t out[16];
        EXPECT_EQ(utf8ToUtf16(c.bytes, out, 16), (int)c.units.size() + 1);
        EXPECT_EQ(std::u16string(out), c.units);
        if (c.roundTrip) {
            EXPECT_EQ(utf8(c.units.c_str()), c.bytes);
        }
    }
}

TEST(Utf, UnpairedSurrogatesBecomeReplacement) {
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(utf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    const char16_t highAtEnd[] = {0xD83D, 0};
    EXPECT_EQ(utf8(highAtEnd), "\xEF\xBF\xBD");
}

TEST(Utf, ResultThatDoesNotFitGivesZeroAndEmptyText) {
    // "延遲" is 6 bytes plus the terminator, 2 units plus the terminator.
    char narrow[8];
    EXPECT_EQ(utf16ToUtf8(u"延遲", narrow, 7), 7);
    EXPECT_STREQ(narrow, "延遲");
    memset(narrow, '#', sizeof narrow);
    EXPECT_EQ(utf16ToUtf8(u"延遲", narrow, 6), 0);
    EXPECT_STREQ(narrow, "");
    char16_t wide[4];
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80", wide, 3), 3);
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80", wide, 2), 0);  // a pair is never split
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(utf8ToUtf16("abc", wide, 0), 0);
}
