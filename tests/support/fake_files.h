// The scripted stand-in of platform/files.h (fake_files.cpp): files kept in memory, and
// failures on cue.
//
// createFileForWriting gives a new handle, or noFile once `createsLeft` creations have
// succeeded (-1: never). writeFileBytes and closeFile take the next letter of their plan
// ('o' when the plan has run out): a write is 'o' complete, 's' one byte short or 'f'
// failed with nothing written; a close is 'o' fine or 'f' an error reported on closing
// (the file is closed either way). The bytes that each write accepted are kept in
// `written`, by path. With `calls` set, every call is noted there in order: "create
// <path>;", "write <count>[s|f];", "close;" or "close f;".
#pragma once
#include <map>
#include <string>

#include "platform/files.h"

struct FakeFiles {
    int createsLeft = -1;
    std::string writePlan;
    size_t writeIndex = 0;
    std::string closePlan;
    size_t closeIndex = 0;
    int openFiles = 0;
    std::string* calls = nullptr;
    std::map<std::string, std::string> written;  // path (UTF-8) -> bytes
    std::map<FileHandle, std::string> paths;     // open or closed handle -> path
};

extern FakeFiles fakeFiles;
