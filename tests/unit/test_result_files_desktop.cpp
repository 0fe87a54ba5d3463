// The real desktop lookup. On POSIX each case sets HOME and XDG_CONFIG_HOME and writes
// its own user-dirs.dirs into a temporary folder; on Windows the shell's answer is
// checked for shape, since the folder comes from the user's profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.h"
#include "platform/desktop.h"

namespace fs = std::filesystem;

namespace {

// Checks both results of desktopFolder: the flag it returns and the UTF-16 text it leaves in the
// caller's buffer. On POSIX the fixture makes a private folder, and the test body turns a table
// row into environment variables and an optional settings file before comparing the answer. A row
// can't know the folder's name in advance, so "@" is expanded on the input side and in the
// expected path alike. The environment is shared by the whole process, so a case sets or clears
// both variables before its lookup.
[[maybe_unused]] std::string utf8(const char16_t* text) {
    char out[1024];
    utf16ToUtf8(text, out, sizeof out);
    return out;
}

#ifdef _WIN32

TEST(DesktopFolder, ShellGivesAnAbsoluteFolder) {
    char16_t folder[260];
    folder[0] = u'?';
    ASSERT_TRUE(desktopFolder(folder, 260));
    std::u16string text = folder;
    // Must stop the test on failure, because the next checks index units 1 and 2; "C:\" is the
    // shortest text that passes.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text[1], u':');
    EXPECT_EQ(text[2], u'\\');
}

#else

struct DesktopCase {
    const char* name;
    const char* home;         // "" for unset; "@" stands for the case's folder
    const char* configHome;   // nullptr unset; "@" prefix as above
    const char* configFile;   // written as <config>/user-dirs.dirs; nullptr for none
    bool found;
    const char* expected;     // "@" prefix as above
};

// GoogleTest finds this by argument type and prints the row's name instead of the struct's raw
// bytes.
void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

class DesktopLookup : public ::testing::TestWithParam<DesktopCase> {
protected:
    fs::path root;
    void SetUp() override {
        for (int i = 0;; i++) {
            root = fs::temp_directory_path() / ("corvantis-desktop-" + std::to_string(i));
            // create_directory returns false for a folder that already exists, so a leftover "-0"
            // makes the loop try "-1".
            if (fs::create_directory(root)) break;
            ASSERT_LT(i, 1000);
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
        unsetenv("XDG_CONFIG_HOME");
    }
    std::string expand(const char* text) {
        std::string s = text;
        // Only a leading "@" is replaced: "@/Desk" becomes root + "/Desk", while "" stays empty. A
        // null pointer must not get here, hence the caller's check of configHome.
        if (!s.empty() && s[0] == '@') s = root.string() + s.substr(1);
        return s;
    }
};

TEST_P(DesktopLookup, ReadsUserDirsThenFallsBack) {
    const DesktopCase& c = GetParam();
    std::string home = expand(c.home);
    if (home.empty()) unsetenv("HOME"); else setenv("HOME", home.c_str(), 1);
    std::string config;
    if (c.configHome != nullptr) {
        config = expand(c.configHome);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
        // Rows with a file have HOME equal to root, so this is $HOME/.config.
        config = root.string() + "/.config";
    }
    if (c.configFile != nullptr) {
        fs::create_directories(config);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the lookup runs.
        std::ofstream(config + "/user-dirs.dirs") << c.configFile;
    }

    char16_t folder[260];
    // The NoHome row expects "", so a failed lookup that left the buffer alone would be caught by
    // this marker.
    folder[0] = u'?';
    EXPECT_EQ(desktopFolder(folder, 260), c.found);
    EXPECT_EQ(utf8(folder), expand(c.expected));
}

const char kUsual[] =
    "# written by the desktop session\n"
    "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
    "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n";

INSTANTIATE_TEST_SUITE_P(
    Posix, DesktopLookup,
    ::testing::Values(
        DesktopCase{"HomeRelativeEntry", "@", nullptr, kUsual, true, "@/桌面"},
        DesktopCase{"AbsoluteEntry", "@", nullptr, "XDG_DESKTOP_DIR=\"/srv/desk\"\n", true,
                    "/srv/desk"},
        DesktopCase{"UnquotedEntryWithSpaces", "@", nullptr, "  XDG_DESKTOP_DIR = $HOME/Desk\n",
                    true, "@/Desk"},
        DesktopCase{"LastEntryWins", "@", nullptr,
                    "XDG_DESKTOP_DIR=\"$HOME/old\"\nXDG_DESKTOP_DIR=\"$HOME/new\"\n", true, "@/new"},
        DesktopCase{"ConfigHomeIsRead", "@", "@/cfg", "XDG_DESKTOP_DIR=\"$HOME/fromcfg\"\n", true,
                    "@/fromcfg"},
        DesktopCase{"RelativeEntryIgnored", "@", nullptr, "XDG_DESKTOP_DIR=\"Desk\"\n", true,
                    "@/Desktop"},
        DesktopCase{"CommentedEntryIgnored", "@", nullptr, "#XDG_DESKTOP_DIR=\"/x\"\n", true,
                    "@/Desktop"},
        DesktopCase{"SimilarKeyIgnored", "@", nullptr, "XDG_DESKTOP_DIRS=\"/x\"\n", true,
                    "@/Desktop"},
        DesktopCase{"NoFile", "@", nullptr, nullptr, true, "@/Desktop"},
        DesktopCase{"NoHome", "", nullptr, nullptr, false, ""}),
    [](const ::testing::TestParamInfo<DesktopCase>& named) { return std::string(named.param.name); });

TEST(DesktopFolder, PathThatDoesNotFitMeansNoDesktop) {
    // 301 characters, while the buffer holds 259 and a terminator.
    std::string home = "/" + std::string(300, 'h');
    setenv("HOME", home.c_str(), 1);
    // With no user-dirs.dirs to read there, no shorter entry can replace the long home path.
    setenv("XDG_CONFIG_HOME", "/nonexistent-corvantis-config", 1);
    char16_t folder[260];
    folder[0] = u'?';
    EXPECT_FALSE(desktopFolder(folder, 260));
    EXPECT_EQ(folder[0], 0);
    unsetenv("XDG_CONFIG_HOME");
}

#endif

}  // namespace
