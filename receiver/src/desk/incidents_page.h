// The incidents on the desk: /desk/incidents (the open ones, then those ended in the last
// incidentsRecentDays), /desk/incidents/ID (its timeline chart, its networks, a link to its
// reports, and the administrators' notes with a form to add one), /desk/maintenance (the
// maintenance windows and a form to add one), and the banner of open incidents above the
// status board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/config.h"
#include "store/incident_store.h"
#include "store/store.h"
#include "desk/desk.h"
#include "desk/desk_pages.h"
#include "desk/request_fields.h"

namespace receiver {

// Pure parts (any thread; nothing asked of the store). Every text is plain: the templates
// escape it, and players' and networks' texts are made visible (visibleText) first.

// An incident's scope as shown: 整台主機, 內網, 未知, or "AS3462 名稱 · TW".
std::string incidentScope(const Incident& i);
// The figures that judged a window, in one line: 「回報 40 份、寄件位址 12 個、有遺失 35.0 %…」.
std::string incidentFiguresText(const SeriesKey& series, const IncidentFigures& f);
// One incident's row (the list, the banner and the incident's page share it).
PageData incidentRow(const Incident& i, const Config& config);
PageData incidentsPage(const std::vector<Incident>& open, const std::vector<Incident>& recent, const Config& config,
                       std::int64_t nowMs);
// The board's banner (incident_banner.mustache); empty data when nothing is open.
PageData incidentBanner(const std::vector<Incident>& open, const Config& config);
// The reports of an incident's network (or of every network: net kNetAll) in its time.
std::string incidentListLink(const Incident& i, std::int64_t net, std::int64_t nowMs, const Config& config);
// The maintenance windows' page; form: what was typed (kept after a refusal).
struct MaintenanceForm {
    std::string from, to, hosts, note;
};
PageData maintenancePage(const std::vector<Maintenance>& windows, const MaintenanceForm& form, const Config& config);

class IncidentsView {
public:
    IncidentsView(const Config& config, StatusQueries& status);

    // On reader threads, several at once; each blocks for the store (incidents: under the
    // caller's lock). StoreUnavailable goes to Desk::handle (503). A malformed field gives a
    // 400 page that says which; an unknown incident a 404 page.
    DeskResponse list(const std::optional<DeskSession>& s, IncidentStore& incidents);
    DeskResponse incident(const std::optional<DeskSession>& s, IncidentStore& incidents, const std::string& id);
    // The posted note (fields of the form, its token already checked): stored signed with the
    // session's user and the time, then a redirect to the incident's page.
    DeskResponse addNote(const DeskSession& s, IncidentStore& incidents, const std::string& id, const Fields& form);
    DeskResponse maintenance(const std::optional<DeskSession>& s, IncidentStore& incidents);
    DeskResponse addMaintenance(const DeskSession& s, IncidentStore& incidents, const Fields& form);

private:
    DeskResponse maintenanceWith(const std::optional<DeskSession>& s, IncidentStore& incidents, int code,
                                 const MaintenanceForm& form, const std::string& problem);

    const Config& config;
    StatusQueries& status;
};

}  // namespace receiver
