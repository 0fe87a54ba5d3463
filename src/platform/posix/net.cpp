#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "common/text.h"

// There is no network library to start on POSIX (SIGPIPE, for a peer that closes while
// we write, is ignored from the start by consoleStartup).
int netStartup() { return 0; }

// Nothing to undo.
void netCleanup() {}

namespace {

// getaddrinfo's results in the Winsock numbering, so both builds print the same codes.
int winsockLookupError(int rc) {
    switch (rc) {
    case EAI_NONAME: return 11001;      // WSAHOST_NOT_FOUND
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;      // WSANO_DATA
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 11004;  // WSANO_DATA
#endif
    case EAI_AGAIN: return 11002;       // WSATRY_AGAIN
    case EAI_FAIL: return 11003;        // WSANO_RECOVERY
    case EAI_MEMORY: return 8;          // WSA_NOT_ENOUGH_MEMORY
    case EAI_FAMILY: return 10047;      // WSAEAFNOSUPPORT
    case EAI_SOCKTYPE: return 10044;    // WSAESOCKTNOSUPPORT
    case EAI_SERVICE: return 10109;     // WSATYPE_NOT_FOUND
    case EAI_BADFLAGS: return 10022;    // WSAEINVAL
    default: return 11003;              // any other failure: WSANO_RECOVERY
    }
}

}  // namespace

int netLookupIpv4(const char16_t* host, NetLookup** list) {
    *list = nullptr;
    char name[256];
    if (utf16ToUtf8(host, name, sizeof name) == 0) return 10022;  // WSAEINVAL
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) return winsockLookupError(rc);
    *list = (NetLookup*)result;
    return 0;
}

bool netFirstIpv4(const NetLookup* list, uint32_t* address) {
    const struct addrinfo* entry = (const struct addrinfo*)list;
    if (entry == nullptr || entry->ai_addr == nullptr) return false;
    *address = ((const struct sockaddr_in*)entry->ai_addr)->sin_addr.s_addr;
    return true;
}

void netFreeLookup(NetLookup* list) { freeaddrinfo((struct addrinfo*)list); }

void netIpv4Text(uint32_t address, char* out, int capacity) {
    struct in_addr value;
    value.s_addr = address;
    if (inet_ntop(AF_INET, &value, out, (socklen_t)capacity) == nullptr && capacity > 0) out[0] = 0;
}
