// Building an Incoming: the body's hash computed beside its bytes.
#include "intake/incoming.h"

#include <utility>

#include "util/crypto.h"

namespace receiver {

Incoming makeIncoming(std::string body, Report report, std::string sender, std::string userAgent,
                      std::int64_t receivedMs) {
    Incoming in;
    in.bodyHash = sha256Hex(body);
    in.body = std::move(body);
    in.sender = std::move(sender);
    in.userAgent = std::move(userAgent);
    in.receivedMs = receivedMs;
    in.report = std::move(report);
    return in;
}

}  // namespace receiver
