// The report document and its header, with a scripted stand-in for the system facts.
#include <gtest/gtest.h>

#include <string.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/memory.h"
#include "common/text.h"
#include "platform/sysinfo.h"
#include "report/report.h"
#include "support/fake_sysinfo.h"

// ---- the system facts: the scripted stand-in, under the names the cases use -------------
namespace {
// The references give short names to the members of the one fakeSysinfo object. A case assigns
// through them and then calls describeWindows or fillReportHeader, which read the scripted values
// in place of the real system. This state is shared by the whole program, so SetUp of the fixture
// gives each of them a known value before a case starts.
SystemVersion& scriptedVersion = fakeSysinfo.version;
LocalTime& scriptedTime = fakeSysinfo.time;
ZoneBias& scriptedZone = fakeSysinfo.zone;
std::string& calls = fakeSysinfo.calls;  // which system facts were read, in order
}  // namespace

namespace {

// Scripts the version facts. An empty systemName selects the naming by version numbers ("Windows
// 7", "Windows 11"), while a non-empty one replaces that name altogether, as the Linux and Darwin
// rows of SystemDescription show.
void setVersion(uint32_t major, uint32_t minor, uint32_t build, const char16_t* servicePack,
                const char16_t* architecture, const char16_t* systemName = u"") {
    // Starting from a fresh value keeps service pack or name text of the previous row out of the
    // next one.
    scriptedVersion = SystemVersion();
    scriptedVersion.major = major;
    scriptedVersion.minor = minor;
    scriptedVersion.build = build;
    copyText16(scriptedVersion.servicePack, 128, servicePack);
    copyText16(scriptedVersion.architecture, 24, architecture);
    copyText16(scriptedVersion.systemName, 66, systemName);
}

// Runs describeWindows on a buffer full of non-zero bytes, so a terminator found afterwards must
// have been written by the call and cannot be a leftover zero.
std::string describe() {
    char out[200];
    memset(out, 'X', sizeof out);
    describeWindows(out, (int)sizeof out);
    EXPECT_NE(memchr(out, 0, sizeof out), nullptr);
    return out;
}

// Writes the document into an empty buffer, copies it out, frees the buffer and checks that the
// copy parses. A buffer without data becomes "", which is not valid JSON, so a failed write cannot
// pass unnoticed here; the case without storage therefore calls writeReport itself.
std::string reportText(const ReportHeader& header, const TargetTable& table) {
    JsonBuffer buffer = {nullptr, 0, 0};
    writeReport(&buffer, &header, &table);
    std::string text = buffer.data ? std::string(buffer.data, buffer.length) : "";
    if (buffer.data != nullptr) {
        // The copy above goes by length and this check by the terminator. They agree only if a NUL
        // follows the last byte and none lies inside the document.
        EXPECT_EQ(strlen(buffer.data), buffer.length);
    }
    // The text was copied before this point because the release ends the life of the bytes.
    jsonRelease(&buffer);
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    return text;
}

// Builds the header by hand, without fillReportHeader, so the document cases depend on writeReport
// alone. The memset leaves the note empty and reportTime zero; the expected documents still show
// the local time, because it is taken from localTimeText.
ReportHeader sampleHeader() {
    ReportHeader header;
    memset(&header, 0, sizeof header);
    copyText8(header.nameUtf8, sizeof header.nameUtf8, "Tester");
    copyText8(header.osUtf8, sizeof header.osUtf8, "Windows 10 (10.0.19045) x64");
    copyText8(header.localTimeText, sizeof header.localTimeText, "2024-03-05 07:08:09");
    header.tzMinutes = 480;
    header.durationSec = 37.44;
    return header;
}

// Fills one ping or port series. The number sent is given apart from the samples, so lost probes
// can be scripted: sent 4 with three samples gives ok 3. The list has to fit samplesMs.
void setSeries(SeriesRecord* series, int sent, std::initializer_list<double> samples,
               const char* error) {
    series->sent = sent;
    // ok is both the count and the next write index, so it has to start at zero even if the series
    // was filled before.
    series->ok = 0;
    for (double sample : samples) series->samplesMs[series->ok++] = sample;
    copyText8(series->error, sizeof series->error, error);
}

// Takes the next free row of the table. Ports are appended at portCount, which is not reset here,
// so the row must still be zeroed; cases that fill the table twice assign a new TargetTable first.
// The returned pointer refers into the table and serves to fill the row's series.
TargetRecord* addTarget(TargetTable* table, const char* host, int dnsOk, double dnsMs,
                        const char* ip, const char* dnsError, std::initializer_list<int> ports) {
    TargetRecord* target = &table->targets[table->count++];
    copyText8(target->hostUtf8, sizeof target->hostUtf8, host);
    target->dnsOk = dnsOk;
    target->dnsMs = dnsMs;
    copyText8(target->ipText, sizeof target->ipText, ip);
    copyText8(target->dnsError, sizeof target->dnsError, dnsError);
    for (int port : ports) target->ports[target->portCount++] = port;
    return target;
}

// A resolved target with ping and two ports, and a target whose lookup failed.
void fillTwoTargets(TargetTable* table) {
    TargetRecord* good = addTarget(table, "game.velmora.example", 1, 12.0, "192.0.2.7", "",
                                   {443, 8080});
    setSeries(&good->ping, 4, {10.0, 30.0, 20.0}, "timeout");  // jitter (20+10)/2
    setSeries(&good->tcp[0], 3, {12.25}, "refused");          // 12.25 ties to 12.2
    setSeries(&good->tcp[1], 2, {}, "reset");
    addTarget(table, "nowhere.example", 0, 35.06, "", "no such host", {443, 8080});
}

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so that the log holds only the reads made by the case itself.
        calls.clear();
        setVersion(10, 0, 19045, u"", u"x64");
        // The fields run year, month, day of week, day, then the time, so this is Tuesday 5 March
        // 2024, 07:08:09.123.
        scriptedTime = LocalTime{2024, 3, 2, 5, 7, 8, 9, 123};
        // A bias is the number of minutes to add to local time to reach UTC, so -480 here becomes
        // tzMinutes 480 in the header.
        scriptedZone = ZoneBias{kZoneNoDaylight, -480, 0, 0};
        table = new TargetTable();  // zeroed; too large for the stack on every build
    }
    void TearDown() override {
        // Ends the failing allocations that a case may have switched on, also when that case
        // stopped early, so they cannot reach the next one.
        failAllocationsFrom(-1);
        delete table;
    }
    TargetTable* table = nullptr;
};

// Compares whole documents byte for byte, which pins the key order, the absence of spaces and the
// single decimal of the times. Three tables are written with the same header: an empty one, one
// with two targets, and one with a target without ports.
TEST_F(ReportTest, DocumentBytesAreExact) {
    const std::string head =
        "{\"v\":1,\"tool\":\"Corvantis 1.0\",\"name\":\"Tester\",\"note\":\"\","
        "\"os\":\"Windows 10 (10.0.19045) x64\",\"localTime\":\"2024-03-05 07:08:09\","
        "\"tzMinutes\":480,\"durationSec\":37.4,\"targets\":[";
    // The ping samples 10, 30, 20 give avg 60/3 = 20.0 and, from the steps 20 and 10 between
    // neighbours, jitter 15.0. Port 443 has a single sample, so there is no step and jitter is
    // null; port 8080 has none, so all four figures are null.
    const std::string good =
        "{\"host\":\"game.velmora.example\","
        "\"dns\":{\"ok\":true,\"ms\":12.0,\"ip\":\"192.0.2.7\",\"err\":\"\"},"
        "\"ping\":{\"sent\":4,\"ok\":3,\"min\":10.0,\"avg\":20.0,\"max\":30.0,\"jitter\":15.0,"
        "\"err\":\"timeout\"},"
        "\"tcp\":[{\"port\":443,\"sent\":3,\"ok\":1,\"min\":12.2,\"avg\":12.2,\"max\":12.2,"
        "\"jitter\":null,\"err\":\"refused\"},"
        "{\"port\":8080,\"sent\":2,\"ok\":0,\"min\":null,\"avg\":null,\"max\":null,"
        "\"jitter\":null,\"err\":\"reset\"}]}";
    // A failed lookup keeps its time (35.06 is written as 35.1) and its error. Its ports are still
    // listed, with nothing sent and null figures, so the shape of a target does not depend on the
    // lookup.
    const std::string failed =
        "{\"host\":\"nowhere.example\","
        "\"dns\":{\"ok\":false,\"ms\":35.1,\"ip\":\"\",\"err\":\"no such host\"},"
        "\"ping\":{\"sent\":0,\"ok\":0,\"min\":null,\"avg\":null,\"max\":null,\"jitter\":null,"
        "\"err\":\"\"},"
        "\"tcp\":[{\"port\":443,\"sent\":0,\"ok\":0,\"min\":null,\"avg\":null,\"max\":null,"
        "\"jitter\":null,\"err\":\"\"},"
        "{\"port\":8080,\"sent\":0,\"ok\":0,\"min\":null,\"avg\":null,\"max\":null,"
        "\"jitter\":null,\"err\":\"\"}]}";
    // Without ports the tcp key stays and holds an empty array.
    const std::string noPorts =
        "{\"host\":\"h\",\"dns\":{\"ok\":true,\"ms\":0.0,\"ip\":\"127.0.0.1\",\"err\":\"\"},"
        "\"ping\":{\"sent\":1,\"ok\":1,\"min\":0.5,\"avg\":0.5,\"max\":0.5,\"jitter\":null,"
        "\"err\":\"\"},\"tcp\":[]}";
    ReportHeader header = sampleHeader();

    EXPECT_EQ(reportText(header, *table), head + "]}");

    fillTwoTargets(table);
    EXPECT_EQ(reportText(header, *table), head + good + "," + failed + "]}");

    *table = TargetTable();
    TargetRecord* bare = addTarget(table, "h", 1, 0.0, "127.0.0.1", "", {});
    setSeries(&bare->ping, 1, {0.5}, "");
    EXPECT_EQ(reportText(header, *table), head + noPorts + "]}");
}

// The expected pieces end with a comma, so a further digit after the first decimal would not
// match. 1234.25 is exact in binary and therefore a true tie, which goes to the even digit:
// 1234.2.
TEST_F(ReportTest, NumbersOfTheHeader) {
    const struct {
        int32_t tzMinutes;
        double durationSec;
        const char* expected;
    } cases[] = {
        {480, 37.44, "\"tzMinutes\":480,\"durationSec\":37.4,"},
        {0, 0.0, "\"tzMinutes\":0,\"durationSec\":0.0,"},
        {-240, 12.0, "\"tzMinutes\":-240,\"durationSec\":12.0,"},
        {-570, 0.05, "\"tzMinutes\":-570,\"durationSec\":0.1,"},  // 0.05 lies above the tie
        {330, 1234.25, "\"tzMinutes\":330,\"durationSec\":1234.2,"},
    };
    for (const auto& c : cases) {
        ReportHeader header = sampleHeader();
        header.tzMinutes = c.tzMinutes;
        header.durationSec = c.durationSec;
        std::string text = reportText(header, *table);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

// Sends texts the whole way from UTF-16 through the UTF-8 header field and the JSON escaping, and
// lets an independent parser undo the escaping. Quotes, backslashes, control characters and
// Chinese must come back unchanged.
TEST_F(ReportTest, HeaderTextsSurviveAsJson) {
    const struct {
        const char16_t* nickname;
        const char16_t* note;
        const char* name;  // as the JSON parser gives it back
        const char* noteText;
    } cases[] = {
        {u"", u"", "", ""},
        {u"a\"b\\c", u"tab\there\nline", "a\"b\\c", "tab\there\nline"},
        {u"\x01\x1f\x7f", u"\\\"\\", "\x01\x1f\x7f", "\\\"\\"},
        {u"玩家中文", u"連線很慢，請檢查。", "\xe7\x8e\xa9\xe5\xae\xb6\xe4\xb8\xad\xe6\x96\x87",
         "\xe9\x80\xa3\xe7\xb7\x9a\xe5\xbe\x88\xe6\x85\xa2\xef\xbc\x8c\xe8\xab\x8b\xe6\xaa\xa2"
         "\xe6\x9f\xa5\xe3\x80\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportHeader header;
        fillReportHeader(&header, c.nickname, c.note, 3.0);
        // Checked before the document is written: the header holds the plain UTF-8 text, and
        // escaping happens only in writeReport.
        EXPECT_STREQ(header.nameUtf8, c.name);
        fillTwoTargets(table);
        std::string text = reportText(header, *table);
        *table = TargetTable();
        nlohmann::json document = nlohmann::json::parse(text);
        EXPECT_EQ(document["name"], c.name);
        EXPECT_EQ(document["note"], c.noteText);
        EXPECT_EQ(document["v"], 1);
        EXPECT_EQ(document["tool"], "Corvantis 1.0");
        EXPECT_EQ(document["os"], "Windows 10 (10.0.19045) x64");
        EXPECT_EQ(document["localTime"], "2024-03-05 07:08:09");
        EXPECT_EQ(document["tzMinutes"], 480);
        ASSERT_EQ(document["targets"].size(), 2u);
        EXPECT_EQ(document["targets"][1]["tcp"][1]["port"], 8080);
        // Three ping samples allow a jitter, while the single sample of the first port does not.
        EXPECT_TRUE(document["targets"][0]["ping"]["jitter"].is_number());
        EXPECT_TRUE(document["targets"][0]["tcp"][0]["jitter"].is_null());
    }
    // Chinese is written as its UTF-8 bytes, not as \u escapes.
    ReportHeader header;
    fillReportHeader(&header, u"中", u"", 0.0);
    EXPECT_NE(reportText(header, *table).find("\"name\":\"\xe4\xb8\xad\""), std::string::npos);
}

// A text that is too long is dropped whole, not cut, so no half character can end up in the
// header. Name and note are judged separately: the first call loses the name and keeps the note,
// the second does the reverse.
TEST_F(ReportTest, TextsThatDoNotFitAreLeftEmpty) {
    std::u16string longName(200, u'中');  // 600 bytes of UTF-8: more than 127
    std::u16string fittingNote(133, u'中');  // 399 bytes: just fits with its NUL
    ReportHeader header;
    fillReportHeader(&header, longName.c_str(), fittingNote.c_str(), 0.0);
    EXPECT_STREQ(header.nameUtf8, "");
    EXPECT_EQ(strlen(header.noteUtf8), 399u);
    // One character more makes 402 bytes, where 399 plus the NUL was the most that fitted.
    std::u16string longNote(134, u'中');
    // The same header is filled again, so the 399 bytes of the previous note must be replaced by
    // an empty text and not merely left alone.
    fillReportHeader(&header, u"ok", longNote.c_str(), 0.0);
    EXPECT_STREQ(header.nameUtf8, "ok");
    EXPECT_STREQ(header.noteUtf8, "");
    EXPECT_NE(reportText(header, *table).find("\"note\":\"\""), std::string::npos);
}

// The scripted reads log their names in calls, so this one string checks both the order of the
// reads and that none is repeated.
TEST_F(ReportTest, FillReadsTheSystemOnceInOrder) {
    ReportHeader header;
    fillReportHeader(&header, u"n", u"m", 37.44);
    EXPECT_EQ(calls, "version time zone ");
    EXPECT_STREQ(header.noteUtf8, "m");
    EXPECT_STREQ(header.osUtf8, "Windows 10 (10.0.19045) x64");
    // Compares the whole structure, so the day of week and the milliseconds are covered too,
    // although the text form shows neither.
    EXPECT_EQ(memcmp(&header.reportTime, &scriptedTime, sizeof scriptedTime), 0);
    EXPECT_STREQ(header.localTimeText, "2024-03-05 07:08:09");
    // The duration is kept unrounded in the header; 37.44 becomes 37.4 only when the document is
    // written.
    EXPECT_EQ(header.durationSec, 37.44);

    // Second 60, as in a leap second, is passed through as it stands and not carried into the next
    // minute.
    scriptedTime = LocalTime{1999, 12, 5, 31, 23, 59, 60, 999};
    fillReportHeader(&header, u"", u"", 0.0);
    EXPECT_STREQ(header.localTimeText, "1999-12-31 23:59:60");
}

// The result is the negated sum of the bias and the extra bias of the current state. In daylight
// time {300, 0, -60} gives -(300 - 60) = -240; in standard time the daylight bias is ignored and
// the same zone gives -300. The sign of tzMinutes is thus positive east of UTC.
TEST_F(ReportTest, TimeZoneMinutesFromTheBiases) {
    const struct {
        ZoneBias zone;
        int32_t expected;
    } cases[] = {
        {{kZoneNoDaylight, -480, 0, 0}, 480},    // UTC+8, no daylight rules
        {{kZoneStandard, -480, 0, -60}, 480},
        {{kZoneNoDaylight, 0, 0, 0}, 0},         // UTC
        {{kZoneDaylight, 300, 0, -60}, -240},    // UTC-5 in daylight time
        {{kZoneStandard, 300, 0, -60}, -300},    // the same zone in standard time
        {{kZoneStandard, -60, 30, -60}, 30},     // a standard bias of its own counts
        {{kZoneDaylight, -570, 0, -30}, 600},
        {{kZoneUnreadable, -480, 0, -60}, 0},    // not readable: reported as UTC
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone.state << " " << c.zone.bias);
        scriptedZone = c.zone;
        ReportHeader header;
        fillReportHeader(&header, u"", u"", 0.0);
        EXPECT_EQ(header.tzMinutes, c.expected);
        std::string text = reportText(header, *table);
        EXPECT_NE(text.find("\"tzMinutes\":" + std::to_string(c.expected) + ","),
                  std::string::npos);
    }
}

// Checks the pattern name, space, service pack, version in parentheses, architecture. The space
// after the name is always there and none follows the service pack, hence "Windows 7 (6.1.7600)"
// but "Service Pack 1(6.1.7601)". Versions without a name of their own give plain "Windows", and
// 10.0 turns into Windows 11 from build 22000 on.
TEST_F(ReportTest, SystemDescription) {
    // With the NUL these two fill the 128 and 66 units that setVersion copies at most. The rows
    // point into the strings, which therefore have to outlive the table.
    std::u16string longPack(127, u'S');
    std::u16string longName(65, u'N');
    std::u16string chinesePack(60, u'中');
    const struct {
        uint32_t major, minor, build;
        const char16_t* servicePack;
        const char16_t* architecture;
        const char16_t* systemName;
        std::string expected;
    } cases[] = {
        {10, 0, 21999, u"", u"x64", u"", "Windows 10 (10.0.21999) x64"},
        {10, 0, 22000, u"", u"x64", u"", "Windows 11 (10.0.22000) x64"},
        {10, 0, 26100, u"", u"x86", u"", "Windows 11 (10.0.26100) x86"},
        {6, 0, 6002, u"Service Pack 2", u"x86", u"", "Windows Service Pack 2(6.0.6002) x86"},
        {5, 1, 2600, u"Service Pack 3", u"x86", u"", "Windows Service Pack 3(5.1.2600) x86"},
        {6, 1, 7601, u"Service Pack 1", u"x64", u"", "Windows 7 Service Pack 1(6.1.7601) x64"},
        {6, 1, 7600, u"", u"x86", u"", "Windows 7 (6.1.7600) x86"},
        {6, 2, 9200, u"", u"x64", u"", "Windows 8 (6.2.9200) x64"},
        {6, 3, 9600, u"", u"x86", u"", "Windows 8.1 (6.3.9600) x86"},
        {6, 4, 9841, u"", u"x64", u"", "Windows (6.4.9841) x64"},
        {0, 0, 0, u"", u"x86", u"", "Windows (0.0.0) x86"},  // no RtlGetVersion
        {4294967295u, 0, 4294967295u, u"", u"x86", u"",
         "Windows (4294967295.0.4294967295) x86"},
        {6, 1, 7601, u"服務套件 1", u"x64", u"",
         "Windows 7 \xe6\x9c\x8d\xe5\x8b\x99\xe5\xa5\x97\xe4\xbb\xb6 1(6.1.7601) x64"},
        {6, 1, 0, u"", u"x64", u"Linux", "Linux (6.1.0) x64"},
        {10, 0, 22000, u"", u"aarch64", u"Darwin", "Darwin (10.0.22000) aarch64"},
        // the longest service pack fits; with a long system name the text is cut at 159
        // units before the conversion
        {6, 1, 7601, longPack.c_str(), u"x64", u"",
         "Windows 7 " + std::string(127, 'S') + "(6.1.7601) x64"},
        {6, 1, 7601, longPack.c_str(), u"x64", longName.c_str(),
         (std::string(65, 'N') + " " + std::string(127, 'S') + "(6.1.7601) x64").substr(0, 159)},
        // 84 units, but 204 bytes of UTF-8: sent empty
        {6, 1, 7601, chinesePack.c_str(), u"x64", u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        setVersion(c.major, c.minor, c.build, c.servicePack, c.architecture, c.systemName);
        EXPECT_EQ(describe(), c.expected);
    }
}

// When no memory can be had, writeReport must leave the buffer as an empty one, with no partial
// document and no length that points at nothing. The release is then called on that empty buffer
// as well.
TEST_F(ReportTest, NoStorageLeavesTheBufferWithoutData) {
    fillTwoTargets(table);
    ReportHeader header = sampleHeader();
    // Switched on only after the table and header are ready, so that it affects writeReport alone.
    failAllocationsFrom(0);
    JsonBuffer buffer = {nullptr, 0, 0};
    writeReport(&buffer, &header, table);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0u);
    jsonRelease(&buffer);
}

}  // namespace
