// Statistics of a finished series and its summary line.
#include "measure/measure.h"

#include "common/text.h"
#include "console/console.h"

SeriesStats computeSeriesStats(const SeriesRecord* series) {
    SeriesStats stats = {0.0, 0.0, 0.0, 0.0};
    int n = series->ok;
    // ok never exceeds the stored samples (at most 200 attempts); the bound only keeps a
    // broken record from being read past its end.
    if (n > kMaxSamples) n = kMaxSamples;
    if (n <= 0) return stats;

    const double* samples = series->samplesMs;
    stats.min = samples[0];
    stats.max = samples[0];
    double total = 0.0;
    double differences = 0.0;
    for (int i = 0; i < n; i++) {
        double x = samples[i];
        total += x;
        if (x < stats.min) stats.min = x;
        if (x > stats.max) stats.max = x;
        if (i > 0) {
            double d = x - samples[i - 1];
            differences += d < 0.0 ? -d : d;
        }
    }
    stats.avg = total / n;
    stats.jitter = n >= 2 ? differences / (n - 1) : 0.0;
    return stats;
}

void printSeriesSummary(const char16_t* label, const SeriesRecord* series) {
    SeriesStats stats = computeSeriesStats(series);
    double loss = series->sent != 0
                      ? (double)(series->sent - series->ok) * 100.0 / (double)series->sent
                      : 0.0;

    if (series->ok != 0) {
        say(u"  %-10s 成功 %d/%d（掉包 %.0f%%）  平均 %.1f ms  最小 %.1f  最大 %.1f  抖動 %.1f\n",
            label, (int)series->ok, (int)series->sent, loss, stats.avg, stats.min, stats.max,
            stats.jitter);
    } else {
        say(u"  %-10s 成功 0/%d（全部失敗）\n", label, (int)series->sent);
    }

    if (series->error[0] != 0) {
        char16_t errorText[sizeof series->error];  // no more units than bytes
        utf8ToUtf16(series->error, errorText, countof(errorText));
        say(u"             錯誤：%s\n", errorText);
    }
}
