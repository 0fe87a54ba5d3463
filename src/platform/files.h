// Files written by the program (the result files).
//
// createFileForWriting: creates `path` (UTF-16, terminated) for writing, replacing a
// file of that name (CreateFileW GENERIC_WRITE, no sharing, CREATE_ALWAYS,
// FILE_ATTRIBUTE_NORMAL; POSIX open O_WRONLY|O_CREAT|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC,
// mode 0644, then emptied; only a regular file is taken, so a symbolic link, FIFO,
// device or folder at the name gives noFile). Returns noFile when the file cannot be
// created; never blocks beyond the file system.
// writeFileBytes: writes `count` bytes; true when the system accepted the write,
// `*written` is the number of bytes written (POSIX continues after partial writes and
// EINTR, and stops at the first error). closeFile: closes a created file; false when the
// system reports an error on closing (a network or full disk may report a lost write
// only there). The file is closed either way.
#pragma once
#include <stdint.h>

typedef intptr_t FileHandle;
const FileHandle noFile = -1;

FileHandle createFileForWriting(const char16_t* path);
bool writeFileBytes(FileHandle file, const void* bytes, uint32_t count, uint32_t* written);
bool closeFile(FileHandle file);
