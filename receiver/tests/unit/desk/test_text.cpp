// Text the desk takes from administrators and shows of players: typed filters, receipts in
// pasted text, invisible characters made visible.
#include <gtest/gtest.h>

#include <string>

#include "desk/text.h"

using namespace receiver;

namespace {

// Filter texts with control characters or broken UTF-8 are refused; % and _ are plain text.
TEST(DeskInput, FilterTextsThatAreNoneAreRefused) {
    EXPECT_TRUE(filterTextOk("小明 a%_b"));
    for (const std::string& bad : {std::string("\0", 1), std::string("a\x1f"), std::string("\x7f"), std::string("\xc2\x85"),
                                  std::string("\xe5\xb0"), std::string("\xc0\xaf")})
        EXPECT_FALSE(filterTextOk(bad)) << bad;
}

// The receipt found in what an administrator pastes, the program's own line among them.
TEST(DeskInput, ReceiptFoundInPastedText) {
    const std::string want = "VO-7K3QZ-M1X9D";
    for (const std::string& pasted : {
             std::string("VO-7K3QZ-M1X9D"), std::string("vo7k3qzm1x9d"), std::string("7K3QZ M1X9D"),
             std::string("回條編號：VO-7K3QZ-M1X9D（回報問題時附上這個編號）"), std::string("VO-7K3QZ-M1X9D。"),
             std::string("\xe3\x80\x80VO-7K3QZ-M1X9D\xe3\x80\x80"),          // ideographic spaces
             std::string("\xc2\xa0VO-7K3QZ-M1X9D\xc2\xa0"),                  // non-breaking spaces
             std::string("ＶＯ－７Ｋ３ＱＺ－Ｍ１Ｘ９Ｄ"),                        // full-width
             std::string("我的編號是 vo-7k3qz-m1x9d，謝謝"), std::string("編號 7K3QZ-M1X9D。"),
             std::string("VO-7K3QZ-M1X9D\r\n")}) {
        EXPECT_EQ(receiptIn(pasted), want) << pasted;
    }
    for (const std::string& none : {std::string("hello"), std::string("VO-7K3QZ-M1X9"), std::string("XVO-7K3QZ-M1X9DD"),
                                   std::string("回條編號：（沒有）"), std::string("\xff\xfe")})
        EXPECT_EQ(receiptIn(none), "") << none;
}

// Direction controls, zero-width and control characters as their code points; the rest as is.
TEST(DeskInput, InvisibleCharactersShownByTheirCodePoints) {
    EXPECT_EQ(visibleText("\xe2\x80\xae" "evil\xe2\x80\xac gpj.exe"), "<U+202E>evil<U+202C> gpj.exe");
    EXPECT_EQ(visibleText("a\xe2\x80\x8b" "b\xef\xbb\xbf" "c\xe2\x81\xa6" "d"), "a<U+200B>b<U+FEFF>c<U+2066>d");
    EXPECT_EQ(visibleText(std::string("a\0b\x1b\x7f", 5) + "\xc2\x85"), "a<U+0000>b<U+001B><U+007F><U+0085>");
    EXPECT_EQ(visibleText("x\xffy"), "x<U+FFFD>y");
    EXPECT_EQ(visibleText("小明 ❤\xef\xb8\x8f مرحبا"), "小明 ❤\xef\xb8\x8f مرحبا") << "text and variation selectors stay";
    EXPECT_EQ(visibleText("{\n  \"name\": \"\xe2\x80\xae" "x\"\n}", true), "{\n  \"name\": \"\\u202ex\"\n}");
}

}  // namespace
