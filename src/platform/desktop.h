// The player's desktop folder.
//
// desktopFolder: the desktop's full path into `out` (`capacity` UTF-16 units, 260 by
// the caller), terminated. Windows: SHGetFolderPathW with CSIDL_DESKTOPDIRECTORY and
// SHGFP_TYPE_CURRENT. POSIX: XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else
// $HOME/.config/user-dirs.dirs), "$HOME" expanded and quotes removed, else
// $HOME/Desktop; no HOME means no desktop. Returns false when there is no desktop or
// its path is empty or does not fit (out is then the empty text). The folder need not
// exist. Blocks only for reading one small file.
#pragma once

bool desktopFolder(char16_t* out, int capacity);
