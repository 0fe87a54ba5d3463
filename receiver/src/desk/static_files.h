// The desk's styles and scripts under /desk/static/, from the assets taken into the program.
#pragma once

#include <string>

#include "desk/desk.h"

namespace receiver {

// The asset called name (a .css or .js file), cached by the browser for maxAgeSec: the links
// to it carry its content's version. Anything else, templates included, gets a 404 in plain
// text. Never blocks, never throws.
DeskResponse staticFile(const std::string& name, int maxAgeSec);

}  // namespace receiver
