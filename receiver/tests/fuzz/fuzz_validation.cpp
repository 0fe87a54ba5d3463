// libFuzzer: the validator takes any bytes without crashing, whatever it accepts is a
// document it accepts again (the fields it extracted are consistent with the counts), and
// it agrees with the reference validator of the tests on every input (same_verdict.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intake/validation.h"
#include "same_verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    receiver::Validation v = receiver::validateReport(body);
    if (v.ok) {
        if (v.report.targets.size() > 4) std::abort();
        for (const auto& t : v.report.targets) {
            if (t.series.empty() || t.series.size() > 9) std::abort();
            for (const auto& s : t.series)
                if (s.ok > s.sent || (s.ok >= 1) != s.avgMs.has_value()) std::abort();
        }
    }
    const std::string differs = receiver::test::differsFromReference(body, v);
    if (!differs.empty()) {
        std::fprintf(stderr, "differs from the reference: %s\n", differs.c_str());
        std::abort();
    }
    return 0;
}
