// Settings from quillop.ini beside the program, and the target table built from them.
#include "build_config.h"
#include "common/text.h"
#include "platform/module_path.h"
#include "platform/profile.h"
#include "run/targets.h"

TargetTable targetTable;

namespace {

const char16_t kSection[] = u"Quillop";
const char16_t kDefaultPorts[] = u"10100,10141";
const char16_t kDefaultUploadUrl[] = u"https://" CORVANTIS_GAME_HOST_UTF16 u"/api/quillop";

int32_t clampValue(int32_t value, int32_t low, int32_t high) {
    if (value < low) return low;
    if (value > high) return high;
    return value;
}

bool isDelimiter(char16_t c) { return c == u',' || c == u' '; }

// The next item of a list split at commas and spaces: a run of delimiters counts as one,
// and leading or trailing delimiters give no empty item. False when no item is left.
bool nextItem(const char16_t** cursor, const char16_t** item, size_t* length) {
    const char16_t* p = *cursor;
    while (*p != 0 && isDelimiter(*p)) p++;
    if (*p == 0) {
        *cursor = p;
        return false;
    }
    const char16_t* start = p;
    while (*p != 0 && !isDelimiter(*p)) p++;
    *item = start;
    *length = (size_t)(p - start);
    *cursor = p;
    return true;
}

bool isWhiteSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// A port item as a decimal integer: optional white space and sign, then the leading
// digits, the rest ignored; no digits read as 0. Anything beyond the port range is only
// ever compared against it, so the magnitude stops growing there (no 32-bit wrap).
int32_t itemValue(const char16_t* item, size_t length) {
    const char16_t* p = item;
    const char16_t* end = item + length;
    while (p < end && isWhiteSpace(*p)) p++;
    bool negative = false;
    if (p < end && (*p == u'+' || *p == u'-')) {
        negative = *p == u'-';
        p++;
    }
    int32_t value = 0;
    for (; p < end && *p >= u'0' && *p <= u'9'; p++) {
        value = value * 10 + (*p - u'0');
        if (value > 65536) value = 65536;
    }
    return negative ? -value : value;
}

}  // namespace

void loadSettingsForProgram(Settings* settings, const char16_t* programPath) {
    char16_t separator = pathSeparator();
    copyText16(settings->programDir, 260, programPath);
    size_t cut = textLength16(settings->programDir);
    for (size_t i = cut; i > 0; i--) {
        if (settings->programDir[i - 1] == separator) {
            settings->programDir[i - 1] = 0;
            break;
        }
    }
    // Without a program path there is no folder to look in, and no file is read: a bare
    // relative name would be searched in the system's own folders.
    bool readable = programPath[0] != 0;
    if (readable) {
        // A path cut to 260 units names some other file: read none then.
        readable = formatText16(settings->settingsPath, 260, u"%s%cquillop.ini",
                                settings->programDir, (int)separator) >= 0;
    } else {
        settings->settingsPath[0] = 0;
    }

    const char16_t* path = settings->settingsPath;
    if (readable) {
        profileReadString(kSection, u"Targets", CORVANTIS_GAME_HOST_UTF16, settings->targetsText,
                          (int)countof(settings->targetsText), path);
        profileReadString(kSection, u"Ports", kDefaultPorts, settings->portsText,
                          (int)countof(settings->portsText), path);
        profileReadString(kSection, u"UploadUrl", kDefaultUploadUrl, settings->UploadUrl,
                          (int)countof(settings->UploadUrl), path);
        settings->PingCount = profileReadInt(kSection, u"PingCount", 50, path);
        settings->TcpCount = profileReadInt(kSection, u"TcpCount", 30, path);
        settings->IntervalMs = profileReadInt(kSection, u"IntervalMs", 200, path);
    } else {
        copyText16(settings->targetsText, countof(settings->targetsText), CORVANTIS_GAME_HOST_UTF16);
        copyText16(settings->portsText, countof(settings->portsText), kDefaultPorts);
        copyText16(settings->UploadUrl, countof(settings->UploadUrl), kDefaultUploadUrl);
        settings->PingCount = 50;
        settings->TcpCount = 30;
        settings->IntervalMs = 200;
    }
    settings->PingCount = clampValue(settings->PingCount, 0, 200);
    settings->TcpCount = clampValue(settings->TcpCount, 0, 200);
    settings->IntervalMs = clampValue(settings->IntervalMs, 50, 2000);
    settings->portCount = parsePortList(settings->portsText, settings->ports);
}

void loadSettings(Settings* settings) {
    char16_t path[260];
    modulePath(path, 260);
    loadSettingsForProgram(settings, path);
}

int parsePortList(const char16_t* text, int32_t ports[kMaxPorts]) {
    for (int i = 0; i < kMaxPorts; i++) ports[i] = 0;
    int count = 0;
    const char16_t* cursor = text;
    const char16_t* item = nullptr;
    size_t length = 0;
    while (count < kMaxPorts && nextItem(&cursor, &item, &length)) {
        int32_t value = itemValue(item, length);
        if (value >= 1 && value <= 65535) ports[count++] = value;
    }
    return count;
}

void fillTargetTable(const Settings* settings, TargetTable* table) {
    int32_t count = 0;
    const char16_t* cursor = settings->targetsText;
    const char16_t* item = nullptr;
    size_t length = 0;
    while (count < kMaxTargets && nextItem(&cursor, &item, &length)) {
        TargetRecord* record = &table->targets[count++];
        if (length > countof(record->host) - 1) length = countof(record->host) - 1;
        for (size_t i = 0; i < length; i++) record->host[i] = item[i];
        record->host[length] = 0;
        if (utf16ToUtf8(record->host, record->hostUtf8, sizeof record->hostUtf8) == 0) {
            record->hostUtf8[0] = 0;
        }
        record->portCount = settings->portCount;
        for (int k = 0; k < kMaxPorts; k++) record->ports[k] = settings->ports[k];
    }
    table->count = count;
}
