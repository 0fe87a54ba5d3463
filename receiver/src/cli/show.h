// `show RECEIPT`: one stored report as a table for an administrator at the shell.
#pragma once

#include <string>

#include "store/store.h"

namespace receiver {

std::string showReport(const Stored& stored);

}  // namespace receiver
