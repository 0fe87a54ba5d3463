// The desk's templates, styles and scripts (Chart.js among them), taken into the program
// when it is built.
#pragma once

#include <string>
#include <string_view>

namespace receiver {

struct Asset {
    std::string_view name;      // "desk.css", "chart.min.js", "report.mustache"
    std::string_view data;
};

// Any thread; never blocks, never throws.

// The asset called name ("desk.css"); nullptr when there is none.
const Asset* findAsset(std::string_view name);

// A short hash of the asset's bytes, for the URLs that may be cached for long; "0" for an
// asset that is not there. Computed once per name, under a lock.
const std::string& assetVersion(std::string_view name);

}  // namespace receiver
