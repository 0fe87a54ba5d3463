// The HTTP(S) server of the receiver: uploads, the read API, health and the desk on one listener.
#pragma once

#include "util/config.h"
#include "util/metrics.h"
#include "store/store.h"
#include "commit/commit_queue.h"
#include "network/location.h"

namespace receiver {

// Serves until SIGTERM or SIGINT, then stops accepting, finishes what is in flight and
// returns 0; returns 1 when it cannot start (the reason is logged: the address, the TLS
// files, a port file that cannot be written). SIGHUP rereads the TLS certificate and key
// for new connections and keeps serving; a failed reread keeps the previous ones; and it
// rereads the location database of locator (when given; the desk shows which is in use).
int serve(const Config& config, Store& store, CommitQueue& commits, Metrics& metrics, Locator* locator = nullptr);

}  // namespace receiver
