// The desk's pages behind the sign-in: the receipt search, one report (and its download),
// the list of recent reports, and the overview. Each asks the store and fills its template.
#pragma once

#include <optional>
#include <string>

#include "util/config.h"
#include "network/location.h"
#include "store/store.h"
#include "status/board.h"
#include "desk/desk.h"
#include "desk/desk_pages.h"
#include "desk/request_fields.h"

namespace receiver {

// The notice of the pages with figures while the indexer is behind by more than
// deskIndexLagNoticeSec (the newest reports are not yet in their figures): "behind" in d.
// Blocks for the store's query.
void noteIndexLag(PageData& d, DeskQueries& queries, const Config& config);

class Views {
public:
    // board: the status board shown below the search on the home page (none: the search alone).
    Views(const Config& config, ReportStore& reports, DeskQueries& queries, const Locator* locator = nullptr,
          Board* board = nullptr);

    // Called on reader threads, several at once; each blocks for its store query. Store
    // trouble throws StoreUnavailable (Desk::handle answers it with a 503 page); nothing else
    // throws but a template fault. A malformed parameter gives a 400 page that says which.

    // The search form (status 200, or 404 with problem and what was typed).
    DeskResponse search(const std::optional<DeskSession>& s, int status, const std::string& typed,
                        const std::string& problem);
    // The home page: the search form, and below it the status board (its latest snapshot, at
    // once; before the first one, blocks while it is made).
    // banner: HTML above the board (the open incidents), as rendered.
    DeskResponse home(const std::optional<DeskSession>& s, const std::string& banner = "");
    // A receipt found in typed text: a redirect to its report, or the form again with a 404.
    DeskResponse find(const std::optional<DeskSession>& s, const std::string& typed);
    // rest: "<receipt>" or "<receipt>/json" (the stored body as a download); a receipt written
    // another way is redirected to its canonical spelling.
    DeskResponse report(const std::optional<DeskSession>& s, std::string rest);
    // A page of deskPageSize rows with the filter q, newest first.
    DeskResponse list(const std::optional<DeskSession>& s, const Fields& q);
    // Figures and hour-by-hour charts of a range (by default the last deskOverviewDefaultHours).
    DeskResponse overview(const std::optional<DeskSession>& s, const Fields& q);

private:
    const Config& config;
    ReportStore& reports;   // a report by its receipt
    DeskQueries& queries;
    const Locator* locator;   // the database the list names at its foot; none: 未載入位置資料庫
    Board* board;
};

}  // namespace receiver
