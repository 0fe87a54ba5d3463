/*
 * Keeps created files in memory and fails calls on cue. A handle leads through paths to a name,
 * and the name leads to the bytes in written, which stay readable after closing.
 */
#include "support/fake_files.h"

#include <gtest/gtest.h>

#include "common/text.h"

FakeFiles fakeFiles;

namespace {

void note(const std::string& call) {
    if (fakeFiles.calls != nullptr) *fakeFiles.calls += call;
}

// The index moves on past the end of the plan too, so it also counts the calls made.
char nextStep(const std::string& plan, size_t* index) {
    char step = *index < plan.size() ? plan[*index] : 'o';
    (*index)++;
    return step;
}

}  // namespace

FileHandle createFileForWriting(const char16_t* path) {
    char name[1024];
    utf16ToUtf8(path, name, sizeof name);
    note("create " + std::string(name) + ";");
    if (fakeFiles.createsLeft == 0) return noFile;
    // With createsLeft 1 the first creation succeeds and the second gives noFile; a negative value
    // is never counted down.
    if (fakeFiles.createsLeft > 0) fakeFiles.createsLeft--;
    fakeFiles.openFiles++;
    // Entries in paths are not erased on closing, so handles run 7, 8, 9 and are not reused.
    FileHandle handle = (FileHandle)fakeFiles.paths.size() + 7;
    fakeFiles.paths[handle] = name;
    fakeFiles.written[name] = "";
    return handle;
}

bool writeFileBytes(FileHandle file, const void* bytes, uint32_t count, uint32_t* written) {
    EXPECT_EQ(fakeFiles.paths.count(file), 1u) << "a handle this stand-in never gave";
    char step = nextStep(fakeFiles.writePlan, &fakeFiles.writeIndex);
    note("write " + std::to_string(count) + (step == 'o' ? "" : std::string(1, step)) + ";");
    *written = step == 's' ? count - 1 : (step == 'f' ? 0 : count);
    fakeFiles.written[fakeFiles.paths[file]].append((const char*)bytes, *written);
    return step != 'f';
}

bool closeFile(FileHandle file) {
    EXPECT_EQ(fakeFiles.paths.count(file), 1u) << "a handle this stand-in never gave";
    char step = nextStep(fakeFiles.closePlan, &fakeFiles.closeIndex);
    note(step == 'f' ? "close f;" : "close;");
    fakeFiles.openFiles--;
    return step != 'f';
}
