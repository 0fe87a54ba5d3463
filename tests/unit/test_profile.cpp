// The profile-file reader on real files in a folder of the test's own: name matching,
// quotes, comments, empty and missing keys, cut values, integers and file encodings.
// The Windows build runs the system's own profile functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/text.h"
#include "platform/profile.h"

namespace {

namespace fs = std::filesystem;

std::string utf8(const char16_t* text) {
    char out[4096];
    utf16ToUtf8(text, out, sizeof out);
    return out;
}

class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && folder.empty(); attempt++) {
            fs::path candidate =
                fs::temp_directory_path() / ("corvantis_profile_" + std::to_string(random()));
            std::error_code error;
            if (fs::create_directory(candidate, error)) folder = candidate;
        }
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        std::error_code error;
        if (!folder.empty()) fs::remove_all(folder, error);
    }
    // Every file gets a name of its own: the system may cache a profile file it has read.
    std::u16string write(const std::string& name, const std::string& bytes) {
        fs::path file = folder / name;
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), (std::streamsize)bytes.size());
        out.close();
        EXPECT_TRUE(out.good());
        return file.u16string();
    }
    fs::path folder;
};

std::string utf16leWithMark(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += (char)(unit & 0xFF);
        bytes += (char)(unit >> 8);
    }
    return bytes;
}

const char kProfile[] =
    "; a comment line at the top\r\n"
    "Ports=before any section\r\n"
    "[Other]\r\n"
    "Ports=other\r\n"
    "[quillop]\r\n"
    "  targets  =  alpha, beta  \r\n"
    "Ports=\"80, 443\"\r\n"
    "PORTS=second\r\n"
    "UploadUrl='https://127.0.0.1/x?a=b'\r\n"
    "Empty=\r\n"
    "Quoted=\"\"\r\n"
    "Mixed=\"abc'\r\n"
    "Lone=\"\r\n"
    ";Commented=yes\r\n"
    "   ; Indented=yes\r\n"
    "Long=0123456789abcdef\r\n"
    "Inner=a = b\n"
    "Tab=\tx\ty\t\n"
    "[ Third ]\n"
    "Ports=third\n"
    "[QUILLOP]\n"
    "Ports=later section\n";

struct StringCase {
    const char16_t* section;
    const char16_t* key;
    const char16_t* fallback;
    int capacity;
    const char* expected;  // UTF-8
};

TEST_F(ProfileFiles, ReadsStringValuesLikeTheSystem) {
    std::u16string path = write("strings.ini", kProfile);
    const StringCase cases[] = {
        {u"Quillop", u"Targets", u"d", 64, "alpha, beta"},        // case, trimmed
        {u"QUILLOP", u"TARGETS", u"d", 64, "alpha, beta"},
        {u"Quillop", u"Ports", u"d", 64, "80, 443"},              // first wins, quotes off
        {u"Quillop", u"UploadUrl", u"d", 64, "https://127.0.0.1/x?a=b"},
        {u"Quillop", u"Empty", u"d", 64, ""},
        {u"Quillop", u"Quoted", u"d", 64, ""},
        {u"Quillop", u"Mixed", u"d", 64, "\"abc'"},
        {u"Quillop", u"Lone", u"d", 64, "\""},
        {u"Quillop", u"Commented", u"d", 64, "d"},
        {u"Quillop", u"Indented", u"d", 64, "d"},
        {u"Quillop", u"Missing", u"fallback", 64, "fallback"},
        {u"Quillop", u"Missing", nullptr, 64, ""},
        {u"Quillop", u"Long", u"d", 8, "0123456"},                // cut, terminated
        {u"Quillop", u"Long", u"d", 1, ""},
        {u"Quillop", u"Missing", u"fallback", 4, "fal"},
        {u"Quillop", u"Inner", u"d", 64, "a = b"},
        {u"Quillop", u"Tab", u"d", 64, "x\ty"},
        {u"Other", u"Ports", u"d", 64, "other"},
        {u"Third", u"ports", u"d", 64, "third"},
        {u"Nowhere", u"Ports", u"d", 64, "d"},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(utf8(c.section) + "/" + utf8(c.key) + " capacity " +
                     std::to_string(c.capacity));
        char16_t out[65];  // one unit more than the largest capacity, to watch it
        for (char16_t& unit : out) unit = u'#';
        int n = profileReadString(c.section, c.key, c.fallback, out, c.capacity, path.c_str());
        EXPECT_EQ(utf8(out), c.expected);
        EXPECT_EQ(n, (int)textLength16(out));
        EXPECT_EQ(out[c.capacity], u'#');  // nothing written beyond the capacity
    }
}

TEST_F(ProfileFiles, MissingFileGivesTheDefaults) {
    std::u16string path = (folder / "absent.ini").u16string();
    char16_t out[32];
    EXPECT_EQ(profileReadString(u"Quillop", u"Ports", u"10100", out, 32, path.c_str()), 5);
    EXPECT_EQ(utf8(out), "10100");
    EXPECT_EQ(profileReadInt(u"Quillop", u"PingCount", 50, path.c_str()), 50);
    EXPECT_EQ(profileReadInt(u"Quillop", u"PingCount", -4, path.c_str()), -4);
}

TEST_F(ProfileFiles, ReadsIntegerValues) {
    std::u16string path = write("integers.ini",
                                "[Quillop]\n"
                                "Plus= +42\n"
                                "Minus=-7\n"
                                "Letters=abc\n"
                                "Trailing=80x\n"
                                "Spaced=\" 12\"\n"
                                "Quoted='300'\n"
                                "Empty=\n"
                                "Big=2000000000\n"
                                "SignOnly=-\n"
                                "Twice=5\n"
                                "twice=6\n");
    struct IntCase {
        const char16_t* key;
        int32_t fallback;
        int32_t expected;
    };
    const IntCase cases[] = {
        {u"Plus", 9, 42},      {u"Minus", 9, -7},     {u"Letters", 9, 0},
        {u"Trailing", 9, 80},  {u"Spaced", 9, 12},    {u"Quoted", 9, 300},
        {u"Empty", 9, 9},      {u"Big", 9, 2000000000}, {u"SignOnly", 9, 0},
        {u"TWICE", 9, 5},      {u"Missing", 9, 9},    {u"Missing", -3, -3},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(utf8(c.key));
        EXPECT_EQ(profileReadInt(u"quillop", c.key, c.fallback, path.c_str()), c.expected);
    }
}

// GetPrivateProfileIntW reads the value as RtlUnicodeStringToInteger with base 0 does:
// blanks, a sign, then a lower-case base prefix (0x, 0o, 0b) or decimal digits, letters
// as digits of the base, up to the first unit that is none; 32-bit wrap. The same table
// runs on both builds, so the POSIX reader gives what Windows gives.
TEST_F(ProfileFiles, ReadsIntegersWithTheSystemsBasePrefixes) {
    struct PrefixCase {
        const char* value;
        int32_t expected;
    };
    const PrefixCase cases[] = {
        {"0x10", 16},         {"0xff", 255},        {"0xAbC", 2748},      {"0x1g", 1},
        {"0x", 0},            {"0X10", 0},          {"-0x10", -16},       {"+0x10", 16},
        {"0b11", 3},          {"0b12", 1},          {"0b2", 0},           {"0B11", 0},
        {"0o10", 8},          {"0o9", 0},           {"0O10", 0},          {"010", 10},
        {"0xffffffff", -1},   {"0x100000010", 16},  {"4294967295", -1},   {"4294967312", 16},
        {"2147483648", -2147483647 - 1},            {"-2147483648", -2147483647 - 1},
        {"12abc", 12},        {"- 5", 0},           {"--5", 0},           {"+-5", 0},
        {"\"0x10\"", 16},     {"'0b101'", 5},       {"\" 0x10\"", 16},    {"0 x10", 0},
        {"\x01\x02" "7", 7},  {"\xEF\xBC\x91\xEF\xBC\x92", 0},  // full-width digits
        {"x10", 0},           {"00x10", 0},         {"0x0x10", 0},        {"-0", 0},
    };
    std::string body = "[Quillop]\n";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        body += "K" + std::to_string(i) + "=" + cases[i].value + "\n";
    // UTF-16 on both builds: the Windows build reads a file without its mark in the ANSI
    // code page.
    std::u16string text(body.size() + 1, u'\0');
    utf8ToUtf16(body.c_str(), &text[0], text.size());
    text.resize(textLength16(text.c_str()));
    std::u16string path = write("prefixes.ini", utf16leWithMark(text));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].value);
        const std::string number = std::to_string(i);
        std::u16string key = u"K" + std::u16string(number.begin(), number.end());
        EXPECT_EQ(profileReadInt(u"Quillop", key.c_str(), 99, path.c_str()), cases[i].expected);
    }
}

// The whole file counts, however long: a section or a key far past the first 64 KiB is
// read, and a NUL unit is one more unit of its line (UTF-16, so both builds read the
// same file).
TEST_F(ProfileFiles, ReadsTheWholeFile) {
    const std::u16string filler = u"; " + std::u16string(70000, u'x') + u"\r\n";
    struct WholeCase {
        const char* name;
        std::u16string text;
        const char16_t* key;
        int32_t expected;
    };
    const WholeCase cases[] = {
        {"section after 64 KiB", u"[Other]\r\n" + filler + u"[Quillop]\r\nLate=2\r\n", u"Late", 2},
        {"key after 64 KiB", u"[Quillop]\r\nEarly=1\r\n" + filler + u"Late=3\r\n", u"Late", 3},
        {"key before the filler", u"[Quillop]\r\nEarly=1\r\n" + filler + u"Late=3\r\n", u"Early", 1},
        {"after a NUL in a comment", std::u16string(u"[Quillop]\r\n; a\0b\r\nAfter=4\r\n", 26), u"After", 4},
    };
    int file = 0;
    for (const WholeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string path = write("whole" + std::to_string(file++) + ".ini", utf16leWithMark(c.text));
        EXPECT_EQ(profileReadInt(u"Quillop", c.key, 0, path.c_str()), c.expected);
    }
}

TEST_F(ProfileFiles, ReadsUtf16WithByteOrderMark) {
    std::u16string path = write(
        "utf16.ini", utf16leWithMark(u"[Quillop]\r\nTargets=中華電信.example, beta\r\n"
                                     u"PingCount=17\r\n"));
    char16_t out[64];
    profileReadString(u"Quillop", u"Targets", u"d", out, 64, path.c_str());
    EXPECT_EQ(utf8(out), u8"中華電信.example, beta");
    EXPECT_EQ(profileReadInt(u"Quillop", u"PingCount", 0, path.c_str()), 17);
}

// Windows reads a profile file without a UTF-16 byte-order mark in the ANSI code page,
// mark or not (Wine happens to decode a UTF-8 mark); the POSIX backend reads such files
// as UTF-8, so these cases hold there only.
#ifndef _WIN32
TEST_F(ProfileFiles, ReadsUtf8WithAndWithoutByteOrderMark) {
    const char body[] = "[Quillop]\nTargets=中華電信.example, beta\nPingCount=17\n";
    const std::u16string paths[] = {write("marked.ini", std::string("\xEF\xBB\xBF") + body),
                                    write("plain.ini", body)};
    for (const std::u16string& path : paths) {
        char16_t out[64];
        profileReadString(u"Quillop", u"Targets", u"d", out, 64, path.c_str());
        EXPECT_EQ(utf8(out), u8"中華電信.example, beta");
        EXPECT_EQ(profileReadInt(u"Quillop", u"PingCount", 0, path.c_str()), 17);
    }
}

TEST_F(ProfileFiles, ReadsUtf8WithANulByteInALine) {
    // UTF-8 is what a Linux user writes; a NUL byte is one more byte of its line.
    const char first[] = "[Quillop]\nA=1\n; note\0with a NUL\nB=2\nTargets=alpha\0beta\n";
    const char cut[] = "; \xE4\0\n";  // a sequence cut by the NUL
    std::string body = std::string(first, sizeof first - 1) + std::string(cut, sizeof cut - 1) + "C=3\n";
    std::u16string path = write("nul.ini", body);
    EXPECT_EQ(profileReadInt(u"Quillop", u"A", 0, path.c_str()), 1);
    EXPECT_EQ(profileReadInt(u"Quillop", u"B", 0, path.c_str()), 2);
    EXPECT_EQ(profileReadInt(u"Quillop", u"C", 0, path.c_str()), 3);
    char16_t out[32];
    for (char16_t& unit : out) unit = u'#';
    EXPECT_EQ(profileReadString(u"Quillop", u"Targets", u"d", out, 32, path.c_str()), 10);
    EXPECT_EQ(std::u16string(out, 11), std::u16string(u"alpha\0beta", 11));
}
#endif

}  // namespace
