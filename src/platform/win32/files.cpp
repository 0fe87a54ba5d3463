/*
 * Creates, writes and closes files through Win32 handles cast to FileHandle: createFileForWriting
 * gives the handle, writeFileBytes uses it and closeFile releases it.
 */
#include "platform/files.h"

#include <windows.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the wide Windows API takes UTF-16");

FileHandle createFileForWriting(const char16_t* path) {
    // CREATE_ALWAYS empties a file that already exists; share mode 0 keeps others from opening it
    // until closeFile.
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return noFile;
    return (FileHandle)file;
}

bool writeFileBytes(FileHandle file, const void* bytes, uint32_t count, uint32_t* written) {
    DWORD done = 0;
    BOOL ok = WriteFile((HANDLE)file, bytes, count, &done, nullptr);
    *written = done;
    return ok != 0;
}

bool closeFile(FileHandle file) { return CloseHandle((HANDLE)file) != 0; }
