// The incidents' rows as both stores write and read them: the column lists and the
// comma-separated lists of networks and hosts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/incident_store.h"

namespace receiver::incident_rows {

// The incidents' columns in the order both stores read them.
constexpr const char* kColumns =
    "id, host, kind, port, net, net_name, started_ms, last_bad_ms, escalated_ms, ended_ms,"
    " opened_reports, opened_senders, opened_loss, opened_fail, opened_lookup, opened_p95, opened_usual_share,"
    " opened_usual_p95,"
    " worst_reports, worst_senders, worst_loss, worst_fail, worst_lookup, worst_p95, worst_usual_share,"
    " worst_usual_p95, nets, held";
constexpr int kColumnCount = 28;

std::string joinNets(const std::vector<std::int64_t>& nets);
std::vector<std::int64_t> splitNets(const std::string& text);
std::string joinHosts(const std::vector<std::string>& hosts);
std::vector<std::string> splitHosts(const std::string& text);

}  // namespace receiver::incident_rows
