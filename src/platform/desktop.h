// The player's desktop folder.
//
// desktopFolder: the full path of the user's desktop folder as the system's settings
// name it now, into `out` (`capacity` UTF-16 units, 260 by the caller), terminated.
// Returns false when there is no desktop or its path is empty or does not fit (out is
// then the empty text). The folder need not exist. Blocks at most for reading one
// small settings file.
#pragma once

bool desktopFolder(char16_t* out, int capacity);
