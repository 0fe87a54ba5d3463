// The result files on real disks: folders and files made by each test in the system's
// temporary folder. The desktop lookup is scripted so that each case picks its desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/memory.h"
#include "common/text.h"
#include "console/console.h"
#include "platform/desktop.h"
#include "platform/module_path.h"
#include "report/result_files.h"
#include "support/fake_desktop.h"
#include "support/transcript_text.h"

namespace fs = std::filesystem;

// ---- the desktop: the scripted stand-in, under the names the cases use ---------------

namespace {
// Short names for the members of the shared fakeDesktop object. They decide whether a desktop
// exists and where it lies, and count how often it was asked for; the files themselves are written
// to a real disk. SetUp of the fixture resets all three.
bool& desktopPresent = fakeDesktop.present;
std::u16string& desktopPath = fakeDesktop.path;
int& desktopLookups = fakeDesktop.lookups;
}  // namespace

// ---- helpers ------------------------------------------------------------------------

namespace {

// The base name that belongs to 2024-03-05 14:07:09, the moment the saveRunResults cases pass in.
const char kBase[] = "Corvantis_20240305_140709";
const std::u16string kBase16 = u"Corvantis_20240305_140709";
const std::string kBom = "\xEF\xBB\xBF";
const char kHint[] =
    "\r\n請把下面存好的 .txt 檔案傳給管理員（Discord／LINE／官網回報都可以）。\r\n";
const char kFailed[] = "（存檔失敗：exe 所在資料夾與桌面都無法寫入）\r\n";

// One UTF-16 unit needs at most 3 bytes of UTF-8 (a surrogate pair takes 4 for two units), so the
// buffer is large enough for every text. The returned count includes the NUL, which is cut off
// again; zero or less gives an empty string.
std::string utf8(const std::u16string& text) {
    std::string out(text.size() * 3 + 1, '\0');
    int n = utf16ToUtf8(text.c_str(), &out[0], out.size());
    out.resize(n > 0 ? (size_t)n - 1 : 0);
    return out;
}

// The result separates a missing file from an empty one. Binary mode keeps the bytes as they are
// on disk, so CRLF line ends can be compared on every platform.
bool readAll(const fs::path& file, std::string* bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void writeAll(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Uses the overloads that report through ec, so a folder that cannot be opened counts as 0 entries
// and does not throw.
size_t entries(const fs::path& folder) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        n++;
    }
    return n;
}

class ResultFiles : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override {
        initConsole();
        // The Transcript outlives a single case, so text left by an earlier one is dropped here
        // before anything is compared.
        releaseTranscript();
        failAllocationsFrom(-1);
        desktopPresent = false;
        desktopPath.clear();
        desktopLookups = 0;
        fs::path temp = fs::temp_directory_path();
        for (int i = 0;; i++) {
            root = temp / ("corvantis-result-files-" + std::to_string(i));
            // create_directory returns false for a folder that already exists, so a leftover of a
            // broken run is skipped and the next number tried. Each case thus begins with an empty
            // root; the limit below ends the search after 1000 numbers.
            if (fs::create_directory(root)) break;
            ASSERT_LT(i, 1000);
        }
    }

    void TearDown() override {
        failAllocationsFrom(-1);
        releaseTranscript();
        std::error_code ec;
        // With ec a folder that cannot be removed does not throw out of TearDown.
        fs::remove_all(root, ec);
    }

    fs::path folder(const std::u16string& name) {
        fs::path p = root / fs::path(name);
        fs::create_directory(p);
        return p;
    }

    // A folder under root whose full path is exactly `units` UTF-16 units long.
    fs::path folderOfLength(size_t units) {
        // The one extra unit is the separator between root and the new name; the rest of the
        // wanted length is filled with 'p'.
        size_t rootUnits = root.u16string().size() + 1;
        EXPECT_GT(units, rootUnits);
        fs::path p = root / fs::path(std::u16string(units - rootUnits, u'p'));
        fs::create_directory(p);
        EXPECT_EQ(p.u16string().size(), units);
        return p;
    }

    void useDesktop(const fs::path& p) {
        desktopPresent = true;
        desktopPath = p.u16string();
    }
};

fs::path textFile(const fs::path& folder) { return folder / (std::string(kBase) + ".txt"); }
fs::path reportFile(const fs::path& folder) { return folder / (std::string(kBase) + ".json"); }

// Lets a comparison name the missing file: the cases pass "none", which no expected content
// equals, so an absent file cannot pass for an empty one.
std::string fileOr(const fs::path& file, const char* missing) {
    std::string bytes;
    return readAll(file, &bytes) ? bytes : std::string(missing);
}

// ---- saveResultFiles -----------------------------------------------------------------

enum class Program { Writable, Missing, RegularFile, ReportBlocked, FitsExactly, ReportTooLong };
enum class Desktop { Writable, Missing, None };
enum class Saved { Program, Desktop, Nowhere };

// One row of the folder matrix: the state of the program folder and of the desktop, and where the
// pair of files has to end up.
struct SaveCase {
    const char* name;
    Program program;
    Desktop desktop;
    Saved saved;
    bool textLeftInProgram;  // the complete text file stays in a failed program folder
};

// GoogleTest finds this by argument lookup and prints the row's name in messages instead of the
// raw bytes of the structure.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveResultFiles : public ResultFiles, public ::testing::WithParamInterface<SaveCase> {};

// Builds the two folders in the state the row asks for, saves once, and checks the result, the
// reported folder and the bytes on disk. Both files must go into the same folder: if either is
// refused in the program folder, the pair is written to the desktop.
TEST_P(SaveResultFiles, WritesBothFilesIntoTheFirstFolderThatTakesThem) {
    const SaveCase& c = GetParam();
    fs::path program;
    switch (c.program) {
    case Program::Writable: program = folder(u"程式"); break;
    case Program::Missing: program = root / "missing"; break;
    case Program::RegularFile:
        program = root / "plain-file";
        writeAll(program, "x");
        break;
    case Program::ReportBlocked:
        program = folder(u"程式");
        // A folder that already bears the report's name makes opening that file fail, while the
        // text file beside it can still be written.
        fs::create_directory(reportFile(program));
        break;
    // ".json" paths of 259 units fill the 260-unit buffer exactly; one more is cut.
    case Program::FitsExactly: program = folderOfLength(259 - 31); break;
    // 31 units are the separator, the 25 of the base name and the 5 of ".json". Here the folder
    // has 229 units, so the report path has 260 and finds no room for its NUL, while the ".txt"
    // path with 259 would still fit.
    case Program::ReportTooLong: program = folderOfLength(260 - 31); break;
    }
    fs::path desktop;
    switch (c.desktop) {
    case Desktop::Writable: desktop = folder(u"桌面"); useDesktop(desktop); break;
    case Desktop::Missing: desktop = root / "no-desktop"; useDesktop(desktop); break;
    case Desktop::None: break;
    }

    const std::string text = "第一行\r\nline two\r\n";
    const std::string report = "{\"v\":1,\"nick\":\"小明\"}";
    char16_t saved[260];
    // A known text in the output buffer shows later whether a failed save left it alone.
    copyText16(saved, 260, u"unchanged");
    bool ok = saveResultFiles(program.u16string().c_str(), kBase16.c_str(), text.data(),
                              (uint32_t)text.size(), report.data(), (uint32_t)report.size(),
                              saved, 260);

    // The desktop is looked up exactly once in every row, even where the program folder takes both
    // files.
    EXPECT_EQ(desktopLookups, 1);
    EXPECT_EQ(ok, c.saved != Saved::Nowhere);
    // The byte order mark belongs to the text file only; the report is compared without one.
    const std::string wholeText = kBom + text;
    switch (c.saved) {
    case Saved::Program:
        EXPECT_EQ(std::u16string(saved), program.u16string());
        EXPECT_EQ(fileOr(textFile(program), "none"), wholeText);
        EXPECT_EQ(fileOr(reportFile(program), "none"), report);
        // After a success in the program folder nothing may have been written to the desktop as
        // well.
        if (c.desktop == Desktop::Writable) {
            EXPECT_EQ(entries(desktop), 0u);
        }
        break;
    case Saved::Desktop:
        EXPECT_EQ(std::u16string(saved), desktop.u16string());
        EXPECT_EQ(fileOr(textFile(desktop), "none"), wholeText);
        EXPECT_EQ(fileOr(reportFile(desktop), "none"), report);
        break;
    case Saved::Nowhere:
        EXPECT_EQ(std::u16string(saved), u"unchanged");
        break;
    }
    // The text file is written before the report, so when only the report is refused, the finished
    // text stays behind and is not removed.
    if (c.textLeftInProgram) {
        EXPECT_EQ(fileOr(textFile(program), "none"), wholeText);
    }
    if (c.program == Program::ReportTooLong) {
        // Nothing at all under a cut name, nor the text file whose name would have fit.
        EXPECT_EQ(entries(program), 0u);
    }
}

// The last argument turns the row names into test names, so they may hold only letters and digits
// and must differ from each other.
INSTANTIATE_TEST_SUITE_P(
    Folders, SaveResultFiles,
    ::testing::Values(
        SaveCase{"WritableProgramFolder", Program::Writable, Desktop::Writable, Saved::Program, false},
        SaveCase{"WritableProgramFolderNoDesktop", Program::Writable, Desktop::None, Saved::Program, false},
        SaveCase{"MissingProgramFolder", Program::Missing, Desktop::Writable, Saved::Desktop, false},
        SaveCase{"ProgramFolderIsAFile", Program::RegularFile, Desktop::Writable, Saved::Desktop, false},
        SaveCase{"ReportRefused", Program::ReportBlocked, Desktop::Writable, Saved::Desktop, true},
        SaveCase{"ReportRefusedEverywhere", Program::ReportBlocked, Desktop::Missing, Saved::Nowhere, true},
        SaveCase{"BothRefused", Program::Missing, Desktop::Missing, Saved::Nowhere, false},
        SaveCase{"ProgramRefusedNoDesktop", Program::Missing, Desktop::None, Saved::Nowhere, false},
        SaveCase{"LongestPathThatFits", Program::FitsExactly, Desktop::Writable, Saved::Program, false},
        SaveCase{"ReportPathTooLong", Program::ReportTooLong, Desktop::Writable, Saved::Desktop, false}),
    [](const ::testing::TestParamInfo<SaveCase>& named) { return std::string(named.param.name); });

// The old files are far longer than the new contents, so a write that did not truncate would leave
// a tail of 'o' bytes.
TEST_F(ResultFiles, ReplacesTheFilesOfAnEarlierRunOfTheSameSecond) {
    fs::path program = folder(u"程式");
    writeAll(textFile(program), std::string(5000, 'o'));
    writeAll(reportFile(program), std::string(5000, 'o'));
    char16_t saved[260] = {0};
    ASSERT_TRUE(saveResultFiles(program.u16string().c_str(), kBase16.c_str(), "new", 3, "{}", 2,
                                saved, 260));
    EXPECT_EQ(fileOr(textFile(program), "none"), kBom + "new");
    EXPECT_EQ(fileOr(reportFile(program), "none"), "{}");
}

// The length decides, not the terminator: "{}" with length 0 gives an empty report file. Writing
// zero bytes is a success and must not send the save on to the desktop.
TEST_F(ResultFiles, EmptyTranscriptAndEmptyReportStillCountAsWritten) {
    fs::path program = folder(u"程式");
    char16_t saved[260] = {0};
    // The driver's stand-ins for buffers without storage: "" and "{}" with length 0.
    ASSERT_TRUE(saveResultFiles(program.u16string().c_str(), kBase16.c_str(), "", 0, "{}", 0,
                                saved, 260));
    EXPECT_EQ(fileOr(textFile(program), "none"), kBom);
    EXPECT_EQ(fileOr(reportFile(program), "none"), "");
    EXPECT_EQ(std::u16string(saved), program.u16string());
}

// Eight units hold seven of the folder and the NUL. Only the reported text is shortened; the save
// itself works with the full path and still succeeds.
TEST_F(ResultFiles, SavedFolderIsCutToTheCallersBuffer) {
    fs::path program = folder(u"程式");
    char16_t saved[8];
    ASSERT_TRUE(saveResultFiles(program.u16string().c_str(), kBase16.c_str(), "", 0, "", 0,
                                saved, 8));
    EXPECT_EQ(std::u16string(saved), program.u16string().substr(0, 7));
}

// ---- saveRunResults ------------------------------------------------------------------

struct RunCase {
    const char* name;
    bool delivered;
    bool programWritable;
    bool desktopWritable;
    uint32_t earlierBytes;  // what the Transcript held before the close-out step
};

// Gives failure messages the row's name, as for SaveCase.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SaveRunResults : public ResultFiles, public ::testing::WithParamInterface<RunCase> {};

// Follows the close-out step in its order: the hint goes into the Transcript if the report was not
// delivered, the files are saved, and only then the message with the place or the failure is
// appended. The Transcript therefore holds one message more than the saved text.
TEST_P(SaveRunResults, SavesTheTranscriptWithTheHintAndSaysWhere) {
    const RunCase& c = GetParam();
    fs::path program = c.programWritable ? folder(u"程式") : root / "missing";
    fs::path desktop = root / "desktop";
    if (c.desktopWritable) fs::create_directory(desktop);
    useDesktop(desktop);

    std::string earlier(c.earlierBytes, 'x');
    // Puts text in the Transcript before the call, so the case also shows that earlier output is
    // kept, in front of the hint, in both the Transcript and the file.
    if (!earlier.empty()) appendTranscript(earlier.data(), (uint32_t)earlier.size());
    LocalTime when = {2024, 3, 2, 5, 14, 7, 9, 250};
    const char report[] = "{\"v\":1}";
    saveRunResults(program.u16string().c_str(), &when, c.delivered, &transcript, report,
                   (uint32_t)strlen(report));

    const std::string hint = c.delivered ? "" : kHint;
    const std::string said = transcriptText();
    fs::path used = c.programWritable ? program : desktop;
    if (c.programWritable || c.desktopWritable) {
        // The message names the text file alone, with its full path and the separator of the
        // platform. The report file is saved beside it without being mentioned.
        const std::string savedMessage = "結果已存檔：" + utf8(used.u16string()) +
                                         utf8(std::u16string(1, pathSeparator())) + kBase + ".txt\r\n";
        EXPECT_EQ(said, earlier + hint + savedMessage);
        // The saved text ends with the hint and never holds the message after it.
        EXPECT_EQ(fileOr(textFile(used), "none"), kBom + earlier + hint);
        EXPECT_EQ(fileOr(reportFile(used), "none"), report);
    } else {
        // The hint is still given when nothing could be saved, and the failure text takes the
        // place of the path.
        EXPECT_EQ(said, earlier + hint + kFailed);
        EXPECT_FALSE(fs::exists(textFile(desktop)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    CloseOut, SaveRunResults,
    ::testing::Values(
        RunCase{"DeliveredSavedBesideTheProgram", true, true, true, 40},
        RunCase{"NotDeliveredSavedBesideTheProgram", false, true, true, 40},
        RunCase{"NotDeliveredSavedOnTheDesktop", false, false, true, 40},
        // The hint makes the Transcript outgrow its first storage.
        RunCase{"NotDeliveredHintGrowsTheTranscript", false, true, true, 8150},
        RunCase{"NotDeliveredNothingSaved", false, false, false, 40},
        RunCase{"DeliveredNothingSaved", true, false, false, 40}),
    [](const ::testing::TestParamInfo<RunCase>& named) { return std::string(named.param.name); });

// An empty folder text means the program's place is not known. It must count as a refusal; joined
// with the base name it could otherwise yield a path that has nothing to do with the program.
TEST_F(ResultFiles, UnknownProgramFolderGoesStraightToTheDesktop) {
    fs::path desktop = folder(u"桌面");
    useDesktop(desktop);
    char16_t saved[260] = {0};
    EXPECT_TRUE(saveResultFiles(u"", u"Corvantis_20240305_140709", "t", 1, "{}", 2, saved, 260));
    EXPECT_EQ(std::u16string(saved), desktop.u16string());
}

// The year is padded to four digits, 987 becoming 0987, so the name keeps its fixed length of 25
// units. The day of week and the milliseconds do not appear in it.
TEST_F(ResultFiles, BaseNameIsTheRunsLocalTime) {
    fs::path program = folder(u"程式");
    LocalTime when = {987, 3, 0, 5, 14, 7, 9, 999};
    saveRunResults(program.u16string().c_str(), &when, true, &transcript, "{}", 2);
    EXPECT_TRUE(fs::exists(program / "Corvantis_09870305_140709.txt"));
    EXPECT_TRUE(fs::exists(program / "Corvantis_09870305_140709.json"));
    // Exactly the two files, so no temporary or additional file is left beside them.
    EXPECT_EQ(entries(program), 2u);
}

TEST_F(ResultFiles, TranscriptWithoutStorageGivesTheByteOrderMarkAlone) {
    fs::path program = folder(u"程式");
    // SetUp released the Transcript, so with allocations failing it has no storage at all when it
    // is saved. Writing the files must work without it.
    failAllocationsFrom(0);  // the hint cannot be kept either
    LocalTime when = {2024, 3, 2, 5, 14, 7, 9, 0};
    saveRunResults(program.u16string().c_str(), &when, false, &transcript, "{}", 0);
    failAllocationsFrom(-1);
    EXPECT_EQ(fileOr(textFile(program), "none"), kBom);
    EXPECT_EQ(fileOr(reportFile(program), "none"), "");
}

}  // namespace
