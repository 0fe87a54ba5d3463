// The HTTP(S) listener and its routes.
#pragma once

#include "config.h"
#include "metrics.h"
#include "store.h"
#include "writer.h"

namespace receiver {

// Serves until SIGTERM or SIGINT, then stops accepting, finishes what is in flight and
// returns 0; returns 1 when it cannot start (the reason is logged: the address, the TLS
// files, a port file that cannot be written). SIGHUP rereads the TLS certificate and key
// for new connections and keeps serving; a failed reread keeps the previous ones.
int serve(const Config& config, Store& store, Writer& writer, Metrics& metrics);

}  // namespace receiver
