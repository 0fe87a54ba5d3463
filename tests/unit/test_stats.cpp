// Statistics of a series and its summary line, checked in the Transcript.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "console/console.h"
#include "measure/measure.h"
#include "support/transcript_text.h"

namespace {

// Builds a record as a finished series would leave it: samples.size() becomes ok, and sent is
// taken as given, so sent minus ok is the number lost. The samples must fit in kMaxSamples,
// because the copy loop doesn't check.
SeriesRecord makeRecord(int sent, const std::vector<double>& samples, const char* error) {
    SeriesRecord record;
    // Clears the whole record first, so that two records made from the same arguments can be
    // compared byte by byte.
    memset(&record, 0, sizeof record);
    record.sent = sent;
    record.ok = (int32_t)samples.size();
    for (size_t i = 0; i < samples.size(); i++) record.samplesMs[i] = samples[i];
    // Entries past ok are not samples and must not be read.
    for (size_t i = samples.size(); i < (size_t)kMaxSamples; i++) record.samplesMs[i] = 9999.0;
    copyText8(record.error, sizeof record.error, error);
    return record;
}

// The transcript is shared by the whole process, so it is emptied on both sides of each test. The
// console is set up once for the suite.
class Summary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initConsole(); }
    void SetUp() override { releaseTranscript(); }
    void TearDown() override { releaseTranscript(); }
};

// ---- computeSeriesStats ----------------------------------------------------------------

struct StatsCase {
    const char* name;
    std::vector<double> samples;
    // jitter is the mean absolute difference between neighbouring samples, so it depends on their
    // order: 10 30 20 gives (20 + 10) / 2 = 15, while 10 20 30 gives 10 with the same min, avg and
    // max. With fewer than two samples it is 0.
    double min, avg, max, jitter;
};

// Starts with a. An odd count holds one more a than b: 27 values of 1 and 2 sum to 14 + 26 = 40,
// an average of 1.48, printed as 1.5.
std::vector<double> alternating(int count, double a, double b) {
    std::vector<double> v;
    for (int i = 0; i < count; i++) v.push_back(i % 2 == 0 ? a : b);
    return v;
}

TEST(SeriesStats, Table) {
    const StatsCase cases[] = {
        {"10 30 20", {10, 30, 20}, 10.0, 20.0, 30.0, 15.0},
        {"20 10 30", {20, 10, 30}, 10.0, 20.0, 30.0, 15.0},
        {"10 20 30", {10, 20, 30}, 10.0, 20.0, 30.0, 10.0},
        {"one sample", {42.75}, 42.75, 42.75, 42.75, 0.0},
        {"none", {}, 0.0, 0.0, 0.0, 0.0},
        {"zero sample first", {0.0, 5.0}, 0.0, 2.5, 5.0, 5.0},
        {"first sample is the largest", {7.0, 3.0, 5.0}, 3.0, 5.0, 7.0, 3.0},
        {"200 samples", alternating(200, 1.0, 3.0), 1.0, 2.0, 3.0, 2.0},
    };
    for (const StatsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // sent is two more than ok, so dividing by sent instead of ok would give a wrong average.
        SeriesRecord record = makeRecord((int)c.samples.size() + 2, c.samples, "");
        SeriesStats stats = computeSeriesStats(&record);
        EXPECT_DOUBLE_EQ(stats.min, c.min);
        EXPECT_DOUBLE_EQ(stats.avg, c.avg);
        EXPECT_DOUBLE_EQ(stats.max, c.max);
        EXPECT_DOUBLE_EQ(stats.jitter, c.jitter);
        // A second reading gives the same, and the figures come from the samples alone:
        // neither the number sent nor the error text changes them.
        SeriesStats second = computeSeriesStats(&record);
        // Compares bytes, which is stricter than EXPECT_DOUBLE_EQ and its small tolerance.
        EXPECT_EQ(memcmp(&stats, &second, sizeof stats), 0);
        SeriesRecord other = makeRecord((int)c.samples.size() + 50, c.samples, "逾時");
        SeriesStats third = computeSeriesStats(&other);
        EXPECT_EQ(memcmp(&stats, &third, sizeof stats), 0);
    }
}

// ---- printSeriesSummary ----------------------------------------------------------------

struct SummaryCase {
    const char* name;
    const char16_t* label;
    // The loss percentage comes from sent and samples.size(): 3 sent with 1 answered is 2/3 lost,
    // shown as 67%.
    int sent;
    std::vector<double> samples;
    const char* error;
    const char* lines;  // as the Transcript holds them
};

// The label is padded to 10 UTF-16 units and followed by one space. The error line is indented by
// 13 columns, 2 + 10 + 1, to start under the text after the label. Ties go to the even digit in
// both figures and percentage: 0.25 prints as 0.2, 12.25 as 12.2 and 12.5% as 12%.
TEST_F(Summary, LinesTable) {
    const SummaryCase cases[] = {
        {"all answered", u"ping", 3, {10, 30, 20}, "",
         "  ping       成功 3/3（掉包 0%）  平均 20.0 ms  最小 10.0  最大 30.0  抖動 15.0\r\n"},
        {"1 of 8 lost is 12.5, shown as 12", u"ping", 8, {5, 5, 5, 5, 5, 5, 5}, "逾時",
         "  ping       成功 7/8（掉包 12%）  平均 5.0 ms  最小 5.0  最大 5.0  抖動 0.0\r\n"
         "             錯誤：逾時\r\n"},
        {"3 of 30 lost, shown as 10", u"ping", 30, alternating(27, 1.0, 2.0), "錯誤 11003",
         "  ping       成功 27/30（掉包 10%）  平均 1.5 ms  最小 1.0  最大 2.0  抖動 1.0\r\n"
         "             錯誤：錯誤 11003\r\n"},
        {"2 of 3 lost", u"ping", 3, {4}, "逾時",
         "  ping       成功 1/3（掉包 67%）  平均 4.0 ms  最小 4.0  最大 4.0  抖動 0.0\r\n"
         "             錯誤：逾時\r\n"},
        {"figures round to the even digit on an exact tie", u"ping", 2, {0.0, 0.5}, "",
         "  ping       成功 2/2（掉包 0%）  平均 0.2 ms  最小 0.0  最大 0.5  抖動 0.5\r\n"},
        {"all failed", u"ping", 50, {}, "逾時",
         "  ping       成功 0/50（全部失敗）\r\n"
         "             錯誤：逾時\r\n"},
        {"no attempt at all", u"ping", 0, {}, "IcmpCreateFile 失敗",
         "  ping       成功 0/0（全部失敗）\r\n"
         "             錯誤：IcmpCreateFile 失敗\r\n"},
        {"all failed without a text", u"TCP 80", 2, {}, "",
         "  TCP 80     成功 0/2（全部失敗）\r\n"},
        {"label of 9 characters", u"TCP 10100", 1, {12.25}, "",
         "  TCP 10100  成功 1/1（掉包 0%）  平均 12.2 ms  最小 12.2  最大 12.2  抖動 0.0\r\n"},
        {"label of 10 characters", u"TCP 10100x", 1, {}, "被拒絕（埠沒開）",
         "  TCP 10100x 成功 0/1（全部失敗）\r\n"
         "             錯誤：被拒絕（埠沒開）\r\n"},
        {"a longer label pushes the line", u"TCP 10100xyz", 1, {}, "",
         "  TCP 10100xyz 成功 0/1（全部失敗）\r\n"},
        {"width counts UTF-16 units", u"測試", 1, {}, "",
         "  測試         成功 0/1（全部失敗）\r\n"},
    };
    for (const SummaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each case has to drop the lines of the one
        // before.
        releaseTranscript();
        SeriesRecord record = makeRecord(c.sent, c.samples, c.error);
        SeriesRecord before = record;
        printSeriesSummary(c.label, &record);
        EXPECT_EQ(transcriptText(), c.lines);
        // Printing must leave the record as it was, including the entries past ok.
        EXPECT_EQ(memcmp(&record, &before, sizeof record), 0);
    }
}

TEST_F(Summary, ErrorOfSixtyThreeBytesIsPrintedWhole) {
    std::string text;
    for (int i = 0; i < 21; i++) text += "時";  // 63 bytes, 21 units
    SeriesRecord record = makeRecord(4, {}, text.c_str());
    // Stops here if the text was cut while the record was built, so a mismatch below can only come
    // from the printing.
    ASSERT_EQ(strlen(record.error), 63u);
    printSeriesSummary(u"ping", &record);
    EXPECT_EQ(transcriptText(), "  ping       成功 0/4（全部失敗）\r\n             錯誤：" + text + "\r\n");
}

}  // namespace
