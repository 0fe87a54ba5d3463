// The attempts of a series, recorded the same way for the echo and the connect series.
#include <string.h>

#include "common/text.h"
#include "console/console.h"
#include "measure/measure.h"
#include "platform/clock.h"

namespace {
const size_t kAttemptErrorBytes = 64;
}  // namespace

void runSeriesAttempts(SeriesRecord* series, int count, int intervalMs, SeriesAttempt attempt,
                       void* context) {
    for (int j = 0; j < count; j++) {
        showProgress(j, count);
        series->sent += 1;

        double ms = 0.0;
        char errorText[kAttemptErrorBytes];
        // An attempt that fails without writing a reason then leaves an empty text, not stack
        // garbage.
        memset(errorText, 0, sizeof errorText);
        if (attempt(context, &ms, errorText, sizeof errorText)) {
            // ok keeps counting after the array is full, so it may exceed the stored samples;
            // computeSeriesStats clamps it for that reason.
            if (series->ok < kMaxSamples) series->samplesMs[series->ok] = ms;
            series->ok += 1;
        } else if (series->error[0] == 0) {
            copyText8(series->error, sizeof series->error, errorText);
        }

        // No pause follows the last attempt: 3 attempts make 2 pauses.
        if (j + 1 < count) sleepMs((uint32_t)intervalMs);
    }
    showProgress(count, count);
}
