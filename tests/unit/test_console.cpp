// Console output, Transcript, progress counter and prompts, against a scripted console:
// the test plays a console or a redirected output and types the input lines.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "console/console.h"
#include "platform/console.h"
#include "support/fake_console.h"
#include "support/transcript_text.h"

namespace {

// The scripted console (support/fake_console.h) under the name the cases use.
FakeConsole& script = fakeConsole;

// Checks the two legal states of the Transcript: no storage with both counts at zero, or storage
// whose zero terminator is counted in capacity but not in length. TearDown runs it after each
// Console test, and tests that loop over cases can call it in between.
void expectTranscriptInvariant() {
    if (transcript.data == nullptr) {
        EXPECT_EQ(transcript.length, 0u);
        EXPECT_EQ(transcript.capacity, 0u);
        return;
    }
    EXPECT_LE(transcript.length + 1, transcript.capacity);
    EXPECT_EQ(transcript.data[transcript.length], 0);
}

// Fixture for every test here. The Transcript and the scripted console are globals, so each test
// has to start from a clean pair. Tests that loop over a table call SetUp themselves before each
// case, since the framework runs it only once per test.
class Console : public ::testing::Test {
protected:
    void SetUp() override {
        failAllocationsFrom(-1);
        releaseTranscript();
        // script is a reference, so this assignment overwrites the shared fakeConsole itself and
        // drops typed lines, events and output left by the previous case.
        script = FakeConsole();
    }
    void TearDown() override {
        // Ends a simulated allocation failure that the test may have left on, so it can't leak
        // into the next test.
        failAllocationsFrom(-1);
        // Must come before the release, which empties the Transcript and would leave only the null
        // state to check.
        expectTranscriptInvariant();
        releaseTranscript();
    }
    // Sets both flags before initConsole runs, so call this after SetUp, which replaces the whole
    // scripted console and its flags.
    void start(bool outputIsConsole, bool inputIsConsole) {
        script.outputIsConsole = outputIsConsole;
        script.inputIsConsole = inputIsConsole;
        initConsole();
    }
};

// ---- Transcript growth ---------------------------------------------------------------

TEST_F(Console, FirstSayGivesTheTranscript8192BytesThenItDoubles) {
    start(false, false);
    // Initialising allocates nothing; the storage appears with the first recorded text.
    EXPECT_EQ(transcript.data, nullptr);
    say(u"x");
    EXPECT_EQ(transcript.capacity, 8192u);
    EXPECT_EQ(transcriptText(), "x");

    std::string filler(8190, 'f');  // content 8191 bytes + terminator = 8192: still fits
    appendTranscript(filler.data(), (uint32_t)filler.size());
    EXPECT_EQ(transcript.capacity, 8192u);
    EXPECT_EQ(transcript.length, 8191u);

    appendTranscript("z", 1);  // needs 8193
    EXPECT_EQ(transcript.capacity, 16384u);
    EXPECT_EQ(transcript.length, 8192u);
    EXPECT_EQ(transcriptText(), "x" + filler + "z");

    // 8192 bytes held, 8192 new ones and the terminator make 16385, one more than the capacity, so
    // it doubles again to 32768.
    std::string more(16384 - 8192, 'm');  // needs 16385
    appendTranscript(more.data(), (uint32_t)more.size());
    EXPECT_EQ(transcript.capacity, 32768u);
    EXPECT_EQ(transcriptText(), "x" + filler + "z" + more);
}

// With 0 the very next allocation fails, so "ab\n" never reaches the Transcript, though it is
// still written to the output. Once allocations work again, the next say starts the Transcript as
// if it were the first.
TEST_F(Console, FailedFirstGrowthLosesOnlyThatPiece) {
    start(false, false);
    failAllocationsFrom(0);
    say(u"ab\n");
    EXPECT_EQ(transcript.data, nullptr);
    EXPECT_EQ(script.redirected, "ab\n");  // the output does not depend on the Transcript
    failAllocationsFrom(-1);
    say(u"c\n");
    EXPECT_EQ(transcriptText(), "c\r\n");
    EXPECT_EQ(transcript.capacity, 8192u);
}

TEST_F(Console, FailedLaterGrowthKeepsContentAndLosesTheLineEndPairWhole) {
    start(false, false);
    failAllocationsFrom(1);  // the first growth succeeds, the second fails
    std::string filler(8190, 'f');
    appendTranscript(filler.data(), (uint32_t)filler.size());
    // Kept to show that a failed growth leaves the old block in place, neither moved nor freed.
    uint8_t* storage = transcript.data;

    say(u"a\nb");  // 'a' still fits; CR LF and 'b' would need 16384
    EXPECT_EQ(transcript.data, storage);
    EXPECT_EQ(transcript.capacity, 8192u);
    EXPECT_EQ(transcriptText(), filler + "a");

    failAllocationsFrom(-1);
    // The 8191 bytes that survived, CR LF and the terminator need 8194, so this growth goes to
    // 16384 and the text continues right after the 'a'.
    say(u"\nc");
    EXPECT_EQ(transcript.capacity, 16384u);
    EXPECT_EQ(transcriptText(), filler + "a\r\nc");
}

TEST_F(Console, GrowthPastTwoGigabytesIsRefusedWithoutWrapping) {
    start(false, false);
    say(u"abc");
    uint8_t* storage = transcript.data;
    const char piece[4] = "xyz";
    // Never read: both counts are refused before any copy.
    appendTranscript(piece, 0x80000000u);
    appendTranscript(piece, 0xFFFFFFFFu - transcript.length);  // 32-bit need wraps to 0
    // In 32 bits, 3 + 0xFFFFFFFF + 1 wraps to 3, which would seem to fit in 8192 bytes; the
    // refusal must not rely on the wrapped sum.
    appendTranscript(piece, 0xFFFFFFFFu);
    EXPECT_EQ(transcript.data, storage);
    EXPECT_EQ(transcript.capacity, 8192u);
    EXPECT_EQ(transcriptText(), "abc");
    // A refused piece leaves the Transcript usable: a normal append still lands directly after
    // "abc".
    appendTranscript(piece, 3);
    EXPECT_EQ(transcriptText(), "abcxyz");
}

// ---- say -----------------------------------------------------------------------------

struct SayCase {
    const char* name;
    const char16_t* text;
    const char* transcriptBytes;
    const char* redirectedBytes;
};

// Each line feed gains its own carriage return in the Transcript, even when one already stands
// before it, so "\r\n" is recorded as "\r\r\n". A surrogate without its partner becomes EF BF BD,
// the UTF-8 form of U+FFFD.
const SayCase kSayCases[] = {
    {"two lines", u"a\nb\n", "a\r\nb\r\n", "a\nb\n"},
    {"carriage return passes unchanged", u"a\rb\r\n", "a\rb\r\r\n", "a\rb\r\n"},
    {"bare line feed", u"\n", "\r\n", "\n"},
    {"Chinese text in UTF-8", u"線路測試\n", "線路測試\r\n", "線路測試\n"},
    {"unpaired surrogate", u"x\xD800y", "x\xEF\xBF\xBDy", "x\xEF\xBF\xBDy"},
    {"empty text", u"", "", ""},
};

TEST_F(Console, SayRecordsCrLfAndWritesBareLineFeedsWithoutBom) {
    for (const SayCase& c : kSayCases) {
        SCOPED_TRACE(c.name);
        for (bool onConsole : {false, true}) {
            SCOPED_TRACE(onConsole ? "console" : "redirected");
            SetUp();
            start(onConsole, true);
            say(u"%s", c.text);
            EXPECT_EQ(transcriptText(), c.transcriptBytes);
            // TearDown sees only the state left by the last case, so the invariant is checked here
            // for each one.
            expectTranscriptInvariant();
            if (onConsole) {
                // A console gets the UTF-16 units unchanged, with bare line feeds and even the
                // unpaired surrogate; conversion to UTF-8 shows only in the redirected bytes and
                // the Transcript.
                EXPECT_EQ(script.shown, std::u16string(c.text));
                EXPECT_EQ(script.redirected, "");
            } else {
                EXPECT_EQ(script.redirected, c.redirectedBytes);
                EXPECT_EQ(script.shown, u"");
                // Nothing at all is written for an empty text.
                EXPECT_EQ(script.events.size(), c.text[0] == 0 ? 0u : 1u);
            }
        }
    }
}

TEST_F(Console, SayFormatsItsArguments) {
    start(false, false);
    // 12.25 is exact in binary, so one decimal is a true tie. The expected 12.2 pins rounding to
    // the even digit; rounding half up would give 12.3.
    say(u"%s：%d ms，%.1f%%\n", u"主機", 42, 12.25);
    EXPECT_EQ(script.redirected, "主機：42 ms，12.2%\n");
    EXPECT_EQ(transcriptText(), "主機：42 ms，12.2%\r\n");
}

struct CutCase {
    const char* name;
    char16_t unit;
    const char* transcriptUnit;  // what one unit becomes in the Transcript
    const char* redirectedUnit;
};

// The limit counts UTF-16 units before conversion, not output bytes: 2047 three-byte characters
// still come out as 6141 bytes, and 2047 line feeds as 4094 bytes in the Transcript.
const CutCase kCutCases[] = {
    {"ASCII", u'x', "x", "x"},
    {"three-byte characters", u'測', "測", "測"},
    {"line feeds", u'\n', "\r\n", "\n"},
};

TEST_F(Console, SayCutsTheTextAfter2047Units) {
    for (const CutCase& c : kCutCases) {
        SCOPED_TRACE(c.name);
        // 3000 units are well past the limit, so the last 953 must vanish from both the output and
        // the Transcript.
        std::u16string text(3000, c.unit);
        std::string transcriptExpected;
        std::string redirectedExpected;
        for (int i = 0; i < 2047; i++) {
            transcriptExpected += c.transcriptUnit;
            redirectedExpected += c.redirectedUnit;
        }
        for (bool onConsole : {false, true}) {
            SCOPED_TRACE(onConsole ? "console" : "redirected");
            SetUp();
            start(onConsole, true);
            say(u"%s", text.c_str());
            EXPECT_EQ(transcriptText(), transcriptExpected);
            if (onConsole) {
                EXPECT_EQ(script.shown, std::u16string(2047, c.unit));
            } else {
                EXPECT_EQ(script.redirected, redirectedExpected);
            }
        }
    }
}

// ---- showProgress --------------------------------------------------------------------

struct ProgressCase {
    int done;
    int total;
    const char16_t* shown;
};

// When done reaches total, the counter is followed by a carriage return, blanks and another
// carriage return, which wipe the line and leave the cursor at its start. A total of 0 counts as
// finished at once.
const ProgressCase kProgressCases[] = {
    {0, 50, u"\r  \u2026 0/50 "},
    {17, 50, u"\r  \u2026 17/50 "},
    {50, 50, u"\r  \u2026 50/50 \r              \r"},
    {0, 0, u"\r  \u2026 0/0 \r              \r"},
};

TEST_F(Console, ProgressIsShownOnAConsoleOnlyAndNeverRecorded) {
    // Guards the erase text typed in the table: 14 blanks between two carriage returns, enough to
    // cover the 10 columns of "  … 50/50 ".
    EXPECT_EQ(std::u16string(u"\r              \r").size(), 16u);
    for (const ProgressCase& c : kProgressCases) {
        SCOPED_TRACE(::testing::Message() << c.done << "/" << c.total);
        SetUp();
        start(true, true);
        showProgress(c.done, c.total);
        EXPECT_EQ(script.shown, c.shown);
        EXPECT_EQ(transcript.data, nullptr);

        SetUp();
        start(false, true);
        showProgress(c.done, c.total);
        EXPECT_TRUE(script.events.empty());
        EXPECT_EQ(transcript.data, nullptr);
    }
}

// ---- askLine -------------------------------------------------------------------------

struct AskCase {
    const char* name;
    bool outputIsConsole;
    bool inputIsConsole;
    std::vector<std::u16string> typed;
    // Size of the answer buffer in units, terminator included: with 25, at most 24 units of the
    // answer are kept.
    int capacity;
    const char16_t* answer;
    bool promptShown;
};

// Only line ends at the very end are stripped; spaces, tabs and inner line ends stay. A failed
// read or a redirected side gives an empty answer.
const AskCase kAskCases[] = {
    {"spaces kept at both ends", true, true, {u"  名字  \r\n"}, 25, u"  名字  ", true},
    {"tabs kept", true, true, {u"\tab c\t\r\n"}, 101, u"\tab c\t", true},
    {"bare Enter", true, true, {u"\r\n"}, 25, u"", true},
    {"line ends in any number and order", true, true, {u"abc\n\r\r\n\n"}, 25, u"abc", true},
    {"inner line ends kept", true, true, {u"a\r\nb\r\n"}, 25, u"a\r\nb", true},
    {"cut to the capacity", true, true, {u"0123456789012345678901234567890123456789\r\n"}, 25,
     u"012345678901234567890123", true},
    {"line without line end", true, true, {u"abc"}, 25, u"abc", true},
    {"failed read", true, true, {}, 25, u"", true},
    {"output redirected", false, true, {u"typed\r\n"}, 25, u"", false},
    {"input redirected", true, false, {u"typed\r\n"}, 25, u"", false},
    {"both redirected", false, false, {u"typed\r\n"}, 25, u"", false},
};

TEST_F(Console, AskLineAnswers) {
    for (const AskCase& c : kAskCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        start(c.outputIsConsole, c.inputIsConsole);
        script.typed.assign(c.typed.begin(), c.typed.end());
        char16_t answer[128];
        // Fills the buffer with a visible mark, so an answer that was left untouched or not
        // terminated can't pass for an empty one.
        for (char16_t& unit : answer) unit = u'#';
        askLine(u"暱稱：", answer, c.capacity);
        EXPECT_EQ(std::u16string(answer), c.answer);
        if (c.promptShown) {
            EXPECT_EQ(script.shown, u"暱稱：");
            EXPECT_EQ(transcriptText(), "暱稱：");  // the typed answer is never recorded
            ASSERT_EQ(script.events.size(), 2u);
            EXPECT_EQ(script.events[0], "write");
            // The read asks for 255 units whatever the answer's capacity, and happens once, after
            // the prompt; a failed read isn't repeated.
            EXPECT_EQ(script.events[1], "read:255");
        } else {
            EXPECT_TRUE(script.events.empty());
            EXPECT_EQ(transcript.data, nullptr);
        }
    }
}

// The prompt is not a format string. Treated as one, "%s" and "%d" would fetch arguments that were
// never passed, and "%%" would shrink to a single sign.
TEST_F(Console, AskLinePrintsThePromptVerbatim) {
    start(true, true);
    script.typed = {u"x\r\n"};
    char16_t answer[25];
    askLine(u"100% %s %d %%：", answer, 25);
    EXPECT_EQ(script.shown, u"100% %s %d %%：");
    EXPECT_EQ(transcriptText(), "100% %s %d %%：");
    EXPECT_EQ(std::u16string(answer), u"x");
}

TEST_F(Console, AskLineLeavesTheRestOfALongLineForTheNextQuestion) {
    start(true, true);
    // The first line is longer than one read of 255 units. The first question takes the 'a's, and
    // the 45 'b's with their line end stay queued ahead of "later".
    script.typed = {std::u16string(255, u'a') + std::u16string(45, u'b') + u"\r\n", u"later\r\n"};
    char16_t first[300];
    askLine(u"1：", first, 300);
    EXPECT_EQ(std::u16string(first), std::u16string(255, u'a'));
    char16_t second[101];
    askLine(u"2：", second, 101);
    EXPECT_EQ(std::u16string(second), std::u16string(45, u'b'));
    // The second question was answered from the leftover alone, so the following line is still
    // waiting.
    ASSERT_EQ(script.typed.size(), 1u);
    EXPECT_EQ(script.typed.front(), u"later\r\n");
    EXPECT_EQ(transcriptText(), "1：2：");
}

TEST_F(Console, AskLineCutsAnOverlongLineToTheCapacity) {
    start(true, true);
    script.typed = {std::u16string(300, u'a') + u"\r\n"};
    char16_t answer[101];
    // Two limits apply in turn: the read delivers 255 of the 300 units, then the capacity of 101
    // keeps 100 and the terminator.
    askLine(u"", answer, 101);
    EXPECT_EQ(std::u16string(answer), std::u16string(100, u'a'));
}

// ---- waitForEnter --------------------------------------------------------------------

TEST_F(Console, WaitForEnterDiscardsEarlyKeysThenReadsAfterThePrompt) {
    start(true, true);
    script.typed = {u"pressed during the run\r\n"};
    waitForEnter();
    EXPECT_EQ(script.shown, u"\n按 Enter 關閉視窗…");
    EXPECT_EQ(transcriptText(), "\r\n按 Enter 關閉視窗…");
    // The flush has to come before the read; otherwise the line typed during the run would answer
    // it and the pause would end at once.
    std::vector<std::string> expected = {"write", "flush", "read:15"};
    EXPECT_EQ(script.events, expected);
}

TEST_F(Console, WaitForEnterDoesNotPauseWithoutConsoleOutputAndInput) {
    const bool cases[][2] = {{false, true}, {true, false}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "output console " << c[0] << ", input console " << c[1]);
        SetUp();
        start(c[0], c[1]);
        script.typed = {u"\r\n"};
        waitForEnter();
        EXPECT_TRUE(script.events.empty());
        EXPECT_EQ(transcript.data, nullptr);
        // The queued line is still there, so neither a flush nor a read took place.
        EXPECT_EQ(script.typed.size(), 1u);
    }
}

// ---- a whole dialogue ----------------------------------------------------------------

TEST_F(Console, TranscriptHoldsWhatWasSaidAndNothingElse) {
    start(true, true);
    script.typed = {u"玩家\r\n", u"備註\r\n"};
    say(u"標題\n");
    char16_t nickname[25];
    char16_t note[101];
    askLine(u"暱稱：", nickname, 25);
    askLine(u"備註：", note, 101);
    say(u"\n");
    showProgress(0, 2);
    showProgress(2, 2);
    say(u"結果\n");
    // Prompts are recorded without a line end, so the two run together until the said line feed
    // closes them. Typed answers and both progress calls leave no trace.
    EXPECT_EQ(transcriptText(), "標題\r\n暱稱：備註：\r\n結果\r\n");
    EXPECT_EQ(std::u16string(nickname), u"玩家");
    EXPECT_EQ(std::u16string(note), u"備註");
}

TEST_F(Console, ReleaseEmptiesTheTranscript) {
    start(false, false);
    say(u"abc");
    releaseTranscript();
    EXPECT_EQ(transcript.data, nullptr);
    EXPECT_EQ(transcript.length, 0u);
    EXPECT_EQ(transcript.capacity, 0u);
    releaseTranscript();  // twice is harmless
    // Storage is allocated afresh after a release, and nothing of the old "abc" comes back.
    say(u"d");
    EXPECT_EQ(transcriptText(), "d");
}

}  // namespace
