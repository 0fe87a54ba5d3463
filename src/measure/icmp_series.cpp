// The ICMP echo series of one target.
#include "common/text.h"
#include "measure/measure.h"
#include "platform/icmp.h"

namespace {

const uint32_t kEchoDataBytes = 32;
const uint32_t kIpReqTimedOut = 11010;
const uint32_t kWaitTimeout = 258;

// The request data: 32 bytes, every one the letter R.
const char kEchoData[kEchoDataBytes + 1] = "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR";

uint32_t echoTimeoutMs = 2000;

struct EchoTo {
    IcmpHandle handle;
    uint32_t address;
};

bool echoAttempt(void* context, double* ms, char* errorText, size_t errorTextSize) {
    const EchoTo* to = (const EchoTo*)context;
    IcmpEchoOutcome outcome = {0, 0, 0, 0};
    icmpSendEcho(to->handle, to->address, kEchoData, kEchoDataBytes, echoTimeoutMs, &outcome);
    // Both tests are needed: a reply record may carry an ICMP error instead of an echo answer.
    if (outcome.replies != 0 && outcome.status == 0) {
        *ms = (double)outcome.roundTripMs;
        return true;
    }
    // status belongs to a reply record, so without one the reason is in lastError. With replies 1
    // and status 11003 the text ends in 11003; with replies 0 and lastError 11010 it is the
    // timeout text.
    uint32_t code = outcome.replies == 0 ? outcome.lastError : outcome.status;
    if (code == kIpReqTimedOut || code == kWaitTimeout) {
        copyText8(errorText, errorTextSize, "逾時");
    } else {
        formatText8(errorText, errorTextSize, "錯誤 %lu", (unsigned long)code);
    }
    return false;
}

}  // namespace

void setEchoTimeout(uint32_t ms) { echoTimeoutMs = ms; }

void runIcmpSeries(TargetRecord* target, const Settings* settings) {
    const int count = settings->PingCount;
    if (count <= 0) return;
    SeriesRecord* ping = &target->ping;

    IcmpHandle handle = 0;
    if (!icmpOpen(&handle)) {
        // No attempt is made on this path, so sent is not raised, and the summary prints this
        // reason below its counts.
        if (ping->error[0] == 0) copyText8(ping->error, sizeof ping->error, "IcmpCreateFile 失敗");
        printSeriesSummary(u"ping", ping);
        return;
    }

    // The context may live on the stack because the attempts finish before runSeriesAttempts
    // returns; the handle must stay open until then.
    EchoTo to = {handle, target->address};
    runSeriesAttempts(ping, count, settings->IntervalMs, echoAttempt, &to);
    icmpClose(handle);
    printSeriesSummary(u"ping", ping);
}
