// /desk/alerts: the alerts (addresses masked) and the outbox's newest and failed messages.
#pragma once

#include <optional>

#include "desk/desk.h"
#include "store/alert_outbox.h"

namespace receiver {

// Reads the outbox (throws StoreUnavailable) and renders the page.
DeskResponse alertsPage(const Config& config, AlertOutbox& outbox, const std::optional<DeskSession>& session);

}  // namespace receiver
