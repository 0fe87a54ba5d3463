// Settings and the target table: every key with its default and clamp, the port rule,
// the target split, and the program folder, on real settings files in a folder of the
// test's own (its name is not ASCII, so the paths go through UTF-16 everywhere).
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/text.h"
#include "platform/module_path.h"
#include "run/targets.h"

namespace {

namespace fs = std::filesystem;

std::string utf8(const char16_t* text) {
    char out[4096];
    utf16ToUtf8(text, out, sizeof out);
    return out;
}

std::u16string separator() { return std::u16string(1, pathSeparator()); }

class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && folder.empty(); attempt++) {
            fs::path candidate = fs::temp_directory_path() /
                                 fs::u8path(u8"設定_" + std::to_string(random()));
            std::error_code error;
            if (fs::create_directory(candidate, error)) folder = candidate;
        }
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        std::error_code error;
        if (!folder.empty()) fs::remove_all(folder, error);
    }
    // A program folder of its own (the system may cache a profile file it has read),
    // with quillop.ini holding `bytes` unless it is null. Returns the program's path.
    std::u16string programIn(const std::string& name, const std::string* bytes) {
        fs::path dir = folder / name;
        fs::create_directories(dir);
        if (bytes != nullptr) {
            std::ofstream out(dir / "quillop.ini", std::ios::binary);
            out.write(bytes->data(), (std::streamsize)bytes->size());
            out.close();
            EXPECT_TRUE(out.good());
        }
        return dir.u16string() + separator() + u"corvantis.exe";
    }
    fs::path folder;
};

// Settings files are written as UTF-16LE with a byte-order mark, which both builds read
// the same way whatever the system's code page.
std::string iniFile(const std::u16string& keys) {
    std::u16string text = u"[Quillop]\r\n" + keys;
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += (char)(unit & 0xFF);
        bytes += (char)(unit >> 8);
    }
    return bytes;
}

const std::u16string kHost = CORVANTIS_GAME_HOST_UTF16;
const std::u16string kSeventy =
    u"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01234567";

struct SettingsCase {
    const char* name;
    const char16_t* keys;  // the lines of section Quillop; null: no settings file
    int32_t pingCount, tcpCount, intervalMs;
    std::vector<int32_t> ports;
    std::vector<std::u16string> targets;
};

TEST_F(SettingsFiles, KeysDefaultsClampsPortsAndTargets) {
    const std::vector<int32_t> defaultPorts = {10100, 10141};
    const std::vector<std::u16string> defaultTargets = {kHost};
    const std::u16string longTargets = u"Targets=" + kSeventy + u",遊戲.example\r\n";
    const SettingsCase cases[] = {
        {"no_file", nullptr, 50, 30, 200, defaultPorts, defaultTargets},
        {"other_section_only", u"[Other]\r\nPingCount=7\r\n", 50, 30, 200, defaultPorts,
         defaultTargets},
        {"ping_500", u"PingCount=500\r\n", 200, 30, 200, defaultPorts, defaultTargets},
        {"ping_minus_3", u"PingCount=-3\r\n", 0, 30, 200, defaultPorts, defaultTargets},
        {"interval_10", u"IntervalMs=10\r\n", 50, 30, 50, defaultPorts, defaultTargets},
        {"interval_2001", u"IntervalMs=2001\r\n", 50, 30, 2000, defaultPorts, defaultTargets},
        {"interval_abc", u"IntervalMs=abc\r\n", 50, 30, 50, defaultPorts, defaultTargets},
        {"tcp_0", u"TcpCount=0\r\n", 50, 0, 200, defaultPorts, defaultTargets},
        {"in_range", u"PingCount=200\r\nTcpCount=1\r\nIntervalMs=2000\r\n", 200, 1, 2000,
         defaultPorts, defaultTargets},
        {"ports_mixed", u"Ports=0,80,abc,65536,443\r\n", 50, 30, 200, {80, 443},
         defaultTargets},
        {"ports_limit", u"Ports=1 2,3,x,4,5,6,7,8,9,10\r\n", 50, 30, 200,
         {1, 2, 3, 4, 5, 6, 7, 8}, defaultTargets},
        {"ports_80x", u"Ports=80x\r\n", 50, 30, 200, {80}, defaultTargets},
        {"ports_minus_80", u"Ports=-80\r\n", 50, 30, 200, {}, defaultTargets},
        {"ports_65535", u"Ports=65535\r\n", 50, 30, 200, {65535}, defaultTargets},
        {"ports_empty", u"Ports=\r\nTargets=a,b\r\n", 50, 30, 200, {}, {u"a", u"b"}},
        {"targets_three", u"Targets=alpha, beta,,gamma\r\n", 50, 30, 200, defaultPorts,
         {u"alpha", u"beta", u"gamma"}},
        {"targets_five", u"Targets=alpha, beta,,gamma delta,epsilon\r\n", 50, 30, 200,
         defaultPorts, {u"alpha", u"beta", u"gamma", u"delta"}},
        {"targets_empty", u"Targets=\r\n", 50, 30, 200, defaultPorts, {}},
        {"targets_delimiters_only", u"Targets= , ,\r\n", 50, 30, 200, defaultPorts, {}},
        {"targets_long", longTargets.c_str(), 50, 30,
         200, defaultPorts, {kSeventy.substr(0, 64), u"遊戲.example"}},
        {"all_keys",
         u"targets = 127.0.0.1 \r\nPORTS = \"80, 443, 80\"\r\nPINGCOUNT=4\r\n"
         u"tcpcount=3\r\nintervalms=60\r\n",
         4, 3, 60, {80, 443, 80}, {u"127.0.0.1"}},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.keys != nullptr ? iniFile(c.keys) : "";
        std::u16string program = programIn(c.name, c.keys != nullptr ? &bytes : nullptr);
        auto settings = std::make_unique<Settings>();
        loadSettingsForProgram(settings.get(), program.c_str());
        EXPECT_EQ(settings->PingCount, c.pingCount);
        EXPECT_EQ(settings->TcpCount, c.tcpCount);
        EXPECT_EQ(settings->IntervalMs, c.intervalMs);
        EXPECT_EQ(std::vector<int32_t>(settings->ports, settings->ports + settings->portCount),
                  c.ports);

        auto table = std::make_unique<TargetTable>();  // zeroed, as the process's own is
        fillTargetTable(settings.get(), table.get());
        ASSERT_EQ(table->count, (int32_t)c.targets.size());
        for (int i = 0; i < table->count; i++) {
            const TargetRecord& record = table->targets[i];
            EXPECT_EQ(utf8(record.host), utf8(c.targets[i].c_str()));
            EXPECT_EQ(std::string(record.hostUtf8), utf8(c.targets[i].c_str()));
            // Every record carries the same copy of the port list, all 8 slots.
            EXPECT_EQ(record.portCount, settings->portCount);
            EXPECT_EQ(memcmp(record.ports, settings->ports, sizeof record.ports), 0);
        }
        for (int i = table->count; i < kMaxTargets; i++) {
            EXPECT_EQ(table->targets[i].host[0], 0);
            EXPECT_EQ(table->targets[i].portCount, 0);
        }
    }
}

TEST_F(SettingsFiles, TextKeysAndTheFolder) {
    std::string custom = iniFile(u"UploadUrl=http://127.0.0.1:8080/up\r\n");
    std::string empty = iniFile(u"UploadUrl=\r\nPorts=\r\n");
    struct TextCase {
        const char* name;
        const std::string* bytes;
        const char16_t* targetsText;
        const char16_t* portsText;
        std::u16string uploadUrl;
    };
    const TextCase cases[] = {
        {"defaults", nullptr, CORVANTIS_GAME_HOST_UTF16, u"10100,10141",
         u"https://" + kHost + u"/api/quillop"},
        {"custom", &custom, CORVANTIS_GAME_HOST_UTF16, u"10100,10141",
         u"http://127.0.0.1:8080/up"},
        {"empty", &empty, CORVANTIS_GAME_HOST_UTF16, u"", u""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string program = programIn(c.name, c.bytes);
        auto settings = std::make_unique<Settings>();
        loadSettingsForProgram(settings.get(), program.c_str());
        std::u16string dir = (folder / c.name).u16string();
        EXPECT_EQ(utf8(settings->programDir), utf8(dir.c_str()));
        EXPECT_EQ(utf8(settings->settingsPath),
                  utf8((dir + separator() + u"quillop.ini").c_str()));
        EXPECT_EQ(utf8(settings->targetsText), utf8(c.targetsText));
        EXPECT_EQ(utf8(settings->portsText), utf8(c.portsText));
        EXPECT_EQ(utf8(settings->UploadUrl), utf8(c.uploadUrl.c_str()));
    }
}

// A folder so long that the settings path does not fit in 260 units: the cut path names
// another file, which is not read.
TEST_F(SettingsFiles, CutSettingsPathReadsNothing) {
    std::u16string base = folder.u16string();
    ASSERT_LT(base.size(), 200u);
    // programDir of 251 units; the cut settings path then ends in "quillop".
    std::u16string name(251 - base.size() - 1, u'd');
    fs::path dir = folder / fs::path(name);
    std::error_code error;
    if (!fs::create_directories(dir, error)) GTEST_SKIP() << "no folder of 251 units here";
    {
        std::ofstream out(dir / "quillop", std::ios::binary);
        out << iniFile(u"PingCount=7\r\n");
    }
    std::u16string program = dir.u16string() + separator() + u"corvantis.exe";
    auto settings = std::make_unique<Settings>();
    loadSettingsForProgram(settings.get(), program.c_str());
    EXPECT_EQ(textLength16(settings->programDir), 251u);
    EXPECT_EQ(utf8(settings->settingsPath),
              utf8((dir.u16string() + separator() + u"quillop").c_str()));
    EXPECT_EQ(settings->PingCount, 50);
}

TEST(Settings, ProgramFolderFromThePathGiven) {
    struct PathCase {
        std::u16string program;
        std::u16string programDir;
        std::u16string settingsPath;
    };
    const std::u16string s = separator();
    const PathCase cases[] = {
        // No program path: no folder and no settings file, so every default.
        {u"", u"", u""},
        // A name without a separator stays whole.
        {u"corvantis.exe", u"corvantis.exe", u"corvantis.exe" + s + u"quillop.ini"},
        {s + u"corvantis.exe", u"", s + u"quillop.ini"},
        {u"a" + s + u"b" + s + u"c.exe", u"a" + s + u"b", u"a" + s + u"b" + s + u"quillop.ini"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(utf8(c.program.c_str()));
        auto settings = std::make_unique<Settings>();
        loadSettingsForProgram(settings.get(), c.program.c_str());
        EXPECT_EQ(utf8(settings->programDir), utf8(c.programDir.c_str()));
        EXPECT_EQ(utf8(settings->settingsPath), utf8(c.settingsPath.c_str()));
        EXPECT_EQ(utf8(settings->targetsText), utf8(CORVANTIS_GAME_HOST_UTF16));
        EXPECT_EQ(settings->PingCount, 50);
        EXPECT_EQ(settings->portCount, 2);
    }
}

TEST(Settings, ProgramFolderIsTheTestProgramsOwn) {
    char16_t path[260];
    int n = modulePath(path, 260);
    ASSERT_GT(n, 0);
    EXPECT_EQ((size_t)n, textLength16(path));
    fs::path self = fs::path(std::u16string(path));
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(self.stem().string(), "test_settings");
    // The same file as the one the test was started from.
    fs::path started = fs::absolute(fs::path(testing::internal::GetArgvs()[0]));
    if (started.extension().empty() && !fs::exists(started)) started += ".exe";
    EXPECT_TRUE(fs::equivalent(self, started)) << self << " vs " << started;

    auto settings = std::make_unique<Settings>();
    loadSettings(settings.get());
    std::u16string whole(path);
    std::u16string dir = whole.substr(0, whole.rfind(pathSeparator()));
    EXPECT_EQ(utf8(settings->programDir), utf8(dir.c_str()));
    EXPECT_EQ(utf8(settings->settingsPath), utf8((dir + separator() + u"quillop.ini").c_str()));

    // A name that does not fit its area is no name (cut, it would name a parent
    // folder): the empty text, as for a name that cannot be obtained. One unit more
    // and it fits.
    struct SizeCase {
        int capacity;
        int result;
    };
    const SizeCase sizes[] = {{5, 0}, {n - 1, 0}, {n, 0}, {n + 1, n}};
    for (const SizeCase& c : sizes) {
        SCOPED_TRACE(c.capacity);
        std::vector<char16_t> area((size_t)c.capacity + 1, u'#');
        EXPECT_EQ(modulePath(area.data(), c.capacity), c.result);
        EXPECT_EQ(utf8(area.data()), c.result == 0 ? "" : utf8(whole.c_str()));
        EXPECT_EQ(area[(size_t)c.capacity], u'#') << "nothing written beyond the area";
    }
}

struct PortCase {
    const char16_t* text;
    std::vector<int32_t> ports;
};

TEST(Settings, PortListRule) {
    const PortCase cases[] = {
        {u"", {}},
        {u" ,, ", {}},
        {u",, 80 ,,443, ", {80, 443}},
        {u"+80", {80}},
        {u"\t80,\v443", {80, 443}},       // white space before the digits is skipped
        {u"80\t443", {80}},               // a tab is no delimiter
        {u"80;443", {80}},
        {u"99999999999,1", {1}},          // too large for 32 bits: out of range
        {u"4294967376", {}},              // 2^32 + 80 must not wrap to 80
        {u"-65535,+65535", {65535}},
        {u"80,80", {80, 80}},
        {u"1,2,3,4,5,6,7,8,9", {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"0,-1,65536,x,1", {1}},
        {u"８０", {}},                    // full-width digits are not digits
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        int32_t ports[kMaxPorts];
        for (int32_t& p : ports) p = -1;
        int n = parsePortList(c.text, ports);
        EXPECT_EQ(std::vector<int32_t>(ports, ports + n), c.ports);
        for (int i = n; i < kMaxPorts; i++) EXPECT_EQ(ports[i], 0);
    }
}

TEST(Settings, ProcessTableStartsEmptyAndTakesTheTargets) {
    EXPECT_EQ(targetTable.count, 0);
    EXPECT_EQ(targetTable.targets[0].host[0], 0);
    // The program fills its own table once; the records past the targets stay as the
    // zeroed table left them.
    Settings s;
    memset(&s, 0, sizeof s);
    copyText16(s.targetsText, sizeof s.targetsText / sizeof s.targetsText[0], u"a.example, b.example");
    s.portCount = 1;
    s.ports[0] = 80;
    fillTargetTable(&s, &targetTable);
    ASSERT_EQ(targetTable.count, 2);
    EXPECT_EQ(utf8(targetTable.targets[0].host), "a.example");
    EXPECT_EQ(std::string(targetTable.targets[1].hostUtf8), "b.example");
    EXPECT_EQ(targetTable.targets[1].portCount, 1);
    EXPECT_EQ(targetTable.targets[1].ports[0], 80);
    EXPECT_EQ(targetTable.targets[2].host[0], 0);
    EXPECT_EQ(targetTable.targets[2].portCount, 0);
    memset(&targetTable, 0, sizeof targetTable);
}

}  // namespace
