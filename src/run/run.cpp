/*
 * Drives one run from the first prompt to the exit code. Settings fill the global target table,
 * each target is resolved and then measured by ping and TCP, and the results collect in its
 * record. Only after the last target is the report built from the table, uploaded and saved to
 * disk. What is shown through say also reaches the saved text by way of the transcript, so the
 * order of messages matters there too.
 */
#include "run/run.h"

#include "common/clock.h"
#include "build_config.h"
#include "common/text.h"
#include "console/console.h"
#include "measure/measure.h"
#include "platform/console.h"
#include "platform/net.h"
#include "report/json_buffer.h"
#include "report/report.h"
#include "report/result_files.h"
#include "report/upload.h"

int estimateSeconds(const Settings* settings, int targetCount) {
    // With an interval of 200, two ports, 30 TCP probes and 50 pings this is 240 * 110 = 26400 ms.
    // The division below cuts that to 26 s before multiplying, so three targets give 26 * 3 + 5 =
    // 83.
    int32_t perTarget = (settings->IntervalMs + 40) *
                        (settings->portCount * settings->TcpCount + settings->PingCount);
    return perTarget / 1000 * targetCount + 5;
}

void resolveTarget(TargetRecord* target) {
    NetLookup* list = nullptr;
    // The two readings bracket the lookup and nothing else.
    double t0 = millisecondClock();
    int rc = netLookupIpv4(target->host, &list);
    double t1 = millisecondClock();
    target->dnsMs = t1 - t0;

    uint32_t address = 0;
    // A lookup can return 0 and still yield no IPv4 address; that counts as a failure too, and the
    // error text then shows code 0.
    if (rc == 0 && list != nullptr && netFirstIpv4(list, &address)) {
        target->address = address;
        netIpv4Text(address, target->ipText, (int)sizeof target->ipText);
        target->dnsOk = 1;
    } else {
        formatText8(target->dnsError, sizeof target->dnsError, "解析失敗 (%d)", rc);
    }
    // Freed on both paths, and only after the address has been copied out of the list.
    if (list != nullptr) netFreeLookup(list);
}

void runTarget(TargetRecord* target, const Settings* settings) {
    // The name comes from the settings file: shown in a printable copy, while the record
    // (and so the report) keeps it exactly as configured.
    char16_t shownHost[sizeof target->host / sizeof target->host[0]];
    copyText16(shownHost, sizeof shownHost / sizeof shownHost[0], target->host);
    makePrintable16(shownHost);
    say(u"【%s】\n", shownHost);
    resolveTarget(target);
    // Without an address there is nothing to probe: both series are skipped, but the target stays
    // in the table and its DNS error still reaches the report.
    if (target->dnsOk == 0) {
        char16_t errorText[sizeof target->dnsError];  // no more units than bytes
        utf8ToUtf16(target->dnsError, errorText, countof(errorText));
        say(u"  DNS        %s（%.0f ms）—— 無法繼續測這個目標\n\n", errorText, target->dnsMs);
        return;
    }
    char16_t ipText[sizeof target->ipText];
    utf8ToUtf16(target->ipText, ipText, countof(ipText));
    say(u"  DNS        %s（%.0f ms）\n", ipText, target->dnsMs);
    runIcmpSeries(target, settings);
    runTcpSeries(target, settings);
    say(u"\n");
}

int runProgram() {
    static Settings settings;  // large; kept out of the stack
    char16_t nickname[25] = {0};
    char16_t note[101] = {0};

    initConsole();
    consoleSetTitle(u"Velmora 線路測試");
    loadSettings(&settings);
    // Needs the loaded settings, and must precede the estimate below, which uses the table's
    // count.
    fillTargetTable(&settings, &targetTable);

    say(u"==============================================\n");
    say(u"  Velmora Online 線路測試  Corvantis " CORVANTIS_VERSION "\n");
    say(u"==============================================\n");
    say(u"會測試你的電腦到遊戲伺服器的連線品質，約需 %d 秒，\n",
        estimateSeconds(&settings, targetTable.count));
    say(u"測完自動把結果傳給管理員（只含測速數字、你填的暱稱與 Windows 版本）。\n\n");

    askLine(u"請輸入遊戲角色名或暱稱（方便管理員對照，可直接按 Enter 略過）：", nickname, 25);
    askLine(u"網路業者／地區等備註（例：中華電信 台中、聯通 廣東，可略過）：", note, 101);
    say(u"\n");

    // Ends the run before anything is measured, so no report is built, sent or saved.
    if (netStartup() != 0) {
        say(u"網路初始化失敗。\n");
        waitForEnter();
        return kExitNetworkFailed;
    }

    // Started after the prompts, so the time spent typing does not count towards the duration.
    double runStartMs = millisecondClock();
    for (int i = 0; i < targetTable.count; i++) runTarget(&targetTable.targets[i], &settings);
    double durationSec = (millisecondClock() - runStartMs) / 1000.0;

    netCleanup();

    static ReportHeader header;
    JsonBuffer report = {nullptr, 0, 0};
    fillReportHeader(&header, nickname, note, durationSec);
    writeReport(&report, &header, &targetTable);

    const char* reportText = report.data != nullptr ? report.data : "{}";
    bool delivered = deliverReport(settings.UploadUrl, reportText);
    // Delivery alone decides the code; a failed save does not change it.
    int exitCode = delivered ? kExitDelivered : kExitOther;

    saveRunResults(settings.programDir, &header.reportTime, delivered, &transcript, reportText,
                   report.length);

    waitForEnter();
    // reportText may point into this buffer, so it is released only after the upload and the save
    // have read it.
    jsonRelease(&report);
    releaseTranscript();
    return exitCode;
}
