// The program's only road to the console: formatted output mirrored into the
// Transcript, the progress counter, the prompts and the closing pause.
#pragma once
#include <stdint.h>

// Everything said, in UTF-8 with CR LF line ends. data is null until the first growth;
// whenever it is not, data[length] is 0 and length + 1 <= capacity.
struct Transcript {
    uint8_t* data;
    uint32_t length;
    uint32_t capacity;
};

extern Transcript transcript;

void initConsole();
// printf-style UTF-16 output; "%s" takes a UTF-16 string. Cut after 2047 units.
void say(const char16_t* format, ...);
void appendTranscript(const void* bytes, uint32_t count);
void showProgress(int done, int total);
void askLine(const char16_t* promptText, char16_t* answer, int answerCapacity);
void waitForEnter();
void releaseTranscript();
