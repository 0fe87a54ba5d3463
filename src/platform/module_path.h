// The program's own file and the separator of file paths.
//
// modulePath: the running program's full file name into `capacity` UTF-16 units,
// terminated; returns the units written, 0 when it cannot be obtained or does not fit
// whole (out is then the empty text: an unknown program folder). Never blocks.
// pathSeparator: '\\' on Windows, '/' on POSIX; the program folder is the module path
// cut at its last separator, and file paths are joined with it.
#pragma once

int modulePath(char16_t* out, int capacity);
char16_t pathSeparator();
