// The reference validator of the tests: the same rules as intake/validation on a document
// built by nlohmann, against which the receiver's one-pass validator is compared.
#pragma once

#include <string_view>

#include "intake/validation.h"

namespace receiver::reference {

// The verdict, reason and fields of body, by the rules of validateReport.
Validation validateReport(std::string_view body);

}  // namespace receiver::reference
