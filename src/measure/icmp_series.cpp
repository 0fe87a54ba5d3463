// The ICMP echo series of one target.
#include "common/text.h"
#include "console/console.h"
#include "measure/measure.h"
#include "platform/clock.h"
#include "platform/icmp.h"

namespace {

const uint32_t kEchoDataBytes = 32;
const uint32_t kIpReqTimedOut = 11010;
const uint32_t kWaitTimeout = 258;

// The request data: 32 bytes, every one the letter R.
const char kEchoData[kEchoDataBytes + 1] = "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR";

uint32_t echoTimeoutMs = 2000;

}  // namespace

void setEchoTimeout(uint32_t ms) { echoTimeoutMs = ms; }

void runIcmpSeries(TargetRecord* target, const Settings* settings) {
    const int count = settings->PingCount;
    if (count <= 0) return;
    SeriesRecord* ping = &target->ping;

    IcmpHandle handle = 0;
    if (!icmpOpen(&handle)) {
        if (ping->error[0] == 0) copyText8(ping->error, sizeof ping->error, "IcmpCreateFile 失敗");
        printSeriesSummary(u"ping", ping);
        return;
    }

    for (int j = 0; j < count; j++) {
        showProgress(j, count);
        ping->sent += 1;

        IcmpEchoOutcome outcome = {0, 0, 0, 0};
        icmpSendEcho(handle, target->address, kEchoData, kEchoDataBytes, echoTimeoutMs,
                     &outcome);

        if (outcome.replies != 0 && outcome.status == 0) {
            if (ping->ok < kMaxSamples) ping->samplesMs[ping->ok] = (double)outcome.roundTripMs;
            ping->ok += 1;
        } else {
            uint32_t code = outcome.replies == 0 ? outcome.lastError : outcome.status;
            if (ping->error[0] == 0) {
                char text[32];
                if (code == kIpReqTimedOut || code == kWaitTimeout) {
                    copyText8(text, sizeof text, "逾時");
                } else {
                    formatText8(text, sizeof text, "錯誤 %lu", (unsigned long)code);
                }
                copyText8(ping->error, sizeof ping->error, text);
            }
        }

        if (j + 1 < count) sleepMs((uint32_t)settings->IntervalMs);
    }

    showProgress(count, count);
    icmpClose(handle);
    printSeriesSummary(u"ping", ping);
}
