// The Transcript so far (console/console.h), as a string of its UTF-8 bytes.
#pragma once
#include <string>

#include "console/console.h"

inline std::string transcriptText() {
    if (transcript.data == nullptr) return std::string();
    return std::string((const char*)transcript.data, transcript.length);
}
