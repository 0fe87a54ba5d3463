#include "report/result_files.h"

#include "common/text.h"
#include "console/console.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/module_path.h"

namespace {

const int kPathUnits = 260;
const int kBaseNameUnits = 64;
const unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};

// Creates `path` and writes into it the optional `lead` bytes, then `body`; the file is
// closed in every case. True only when every write was taken completely and the close
// reported no error.
bool writeWholeFile(const char16_t* path, const void* lead, uint32_t leadLength,
                    const void* body, uint32_t bodyLength) {
    FileHandle file = createFileForWriting(path);
    if (file == noFile) return false;
    uint32_t written = 0;
    bool ok = true;
    if (lead != nullptr) {
        ok = writeFileBytes(file, lead, leadLength, &written) && written == leadLength;
    }
    if (ok) ok = writeFileBytes(file, body, bodyLength, &written) && written == bodyLength;
    // Closed in every case; an error reported only by the close still loses the file.
    bool closed = closeFile(file);
    return ok && closed;
}

}  // namespace

bool saveResultFiles(const char16_t* programDir, const char16_t* baseName, const char* text,
                     uint32_t textLength, const char* report, uint32_t reportLength,
                     char16_t* savedFolder, int savedFolderCapacity) {
    // Looked up before the first attempt, whether or not it is needed.
    char16_t desktop[kPathUnits] = {0};
    bool haveDesktop = desktopFolder(desktop, kPathUnits);

    const char16_t* folders[2] = {programDir, haveDesktop ? desktop : nullptr};
    const char16_t separator = pathSeparator();
    for (const char16_t* folder : folders) {
        // An unknown program folder (empty) would put the files at the root: skipped.
        if (folder == nullptr || folder[0] == 0) continue;
        // A path that does not fit would be cut into another file's name: such a folder
        // counts as failed before anything is written in it.
        char16_t textPath[kPathUnits];
        char16_t reportPath[kPathUnits];
        if (formatText16(textPath, kPathUnits, u"%s%c%s.txt", folder, separator, baseName) < 0 ||
            formatText16(reportPath, kPathUnits, u"%s%c%s.json", folder, separator, baseName) < 0) {
            continue;
        }
        // A failed text file stays as far as it was written; so do both files below.
        if (!writeWholeFile(textPath, kByteOrderMark, sizeof kByteOrderMark, text, textLength)) {
            continue;
        }
        if (!writeWholeFile(reportPath, nullptr, 0, report, reportLength)) continue;
        if (savedFolderCapacity > 0) copyText16(savedFolder, (size_t)savedFolderCapacity, folder);
        return true;
    }
    return false;
}

void saveRunResults(const char16_t* programDir, const LocalTime* reportTime, bool delivered,
                    const Transcript* said, const char* report, uint32_t reportLength) {
    char16_t savedFolder[kPathUnits];
    savedFolder[0] = 0;

    char16_t baseName[kBaseNameUnits];
    formatText16(baseName, kBaseNameUnits, u"Corvantis_%04d%02d%02d_%02d%02d%02d",
                 (int)reportTime->year, (int)reportTime->month, (int)reportTime->day,
                 (int)reportTime->hour, (int)reportTime->minute, (int)reportTime->second);

    if (!delivered) {
        say(u"\n請把下面存好的 .txt 檔案傳給管理員（Discord／LINE／官網回報都可以）。\n");
    }
    // Read only now: the hint belongs in the saved text.
    const char* text = said->data != nullptr ? (const char*)said->data : "";
    uint32_t textLength = said->length;

    if (saveResultFiles(programDir, baseName, text, textLength, report, reportLength,
                        savedFolder, kPathUnits)) {
        say(u"結果已存檔：%s%c%s.txt\n", savedFolder, pathSeparator(), baseName);
    } else {
        say(u"（存檔失敗：exe 所在資料夾與桌面都無法寫入）\n");
    }
}
