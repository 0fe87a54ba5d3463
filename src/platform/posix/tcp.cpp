#include "platform/tcp.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "monotonic.h"
#include "tcp_wait.h"

static_assert(sizeof(sockaddr_in) == sizeof(TcpAddress), "TcpAddress holds a sockaddr_in");

namespace {

struct ErrnoToWinsock {
    int posix;
    int winsock;
};

// errno values as Winsock numbers, so that both builds print the same texts.
const ErrnoToWinsock kErrors[] = {
    {EINTR, 10004},           {EBADF, 10009},          {EACCES, 10013},
    {EPERM, 10013},           {EFAULT, 10014},         {EINVAL, 10022},
    {EMFILE, 10024},          {ENFILE, 10024},         {EWOULDBLOCK, 10035},
    {EAGAIN, 10035},          {EINPROGRESS, 10035},    {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},   {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},     {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},     {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},    {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},     {EPIPE, 10054},
    {ENOBUFS, 10055},         {ENOMEM, 10055},         {EISCONN, 10056},
    {ENOTCONN, 10057},        {ESHUTDOWN, 10058},      {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {EHOSTDOWN, 10064},      {EHOSTUNREACH, 10065},
};
const int kOtherError = 10107;  // WSASYSCALLFAILURE

int winsockError(int error) {
    for (const ErrnoToWinsock& entry : kErrors) {
        if (entry.posix == error) return entry.winsock;
    }
    return kOtherError;
}

const int64_t kNsPerMs = 1000000;

// The connect under way, and the time the last one to the same address took, from
// right before connect() to the moment it was seen decided.
struct ConnectClock {
    TcpSocket sock;
    TcpAddress address;
    int64_t startedNs;
    bool known;  // lastAddress / lastNs hold a successful connect
    TcpAddress lastAddress;
    int64_t lastNs;
};
ConnectClock connectClock = {-1, {{0}}, 0, false, {{0}}, 0};
TcpWaitRecord lastWait = {false, 0, kTcpDecidedAsleep};

// One poll of the socket for POLLOUT, up to `untilNs` on the monotonic clock (at once
// when it has passed); a signal cuts it short, and it goes on for the time left. The
// count of ready descriptors, 0 when the time passed, -1 when poll failed.
int pollUntil(pollfd* entry, int64_t untilNs) {
    for (;;) {
        int64_t left = untilNs - monotonicNs();
        if (left < 0) left = 0;
        struct timespec wait = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
        entry->revents = 0;
        int n = ppoll(entry, 1, &wait, nullptr);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

void tcpFillAddress(uint32_t address, int port, TcpAddress* out) {
    sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons((uint16_t)port);
    in.sin_addr.s_addr = address;
    memcpy(out->bytes, &in, sizeof in);
}

int tcpCreate(TcpSocket* out) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return winsockError(errno);
    *out = fd;
    return 0;
}

void tcpSetNonBlocking(TcpSocket sock) {
    int flags = fcntl((int)sock, F_GETFL);
    if (flags >= 0) fcntl((int)sock, F_SETFL, flags | O_NONBLOCK);
}

int tcpStartConnect(TcpSocket sock, const TcpAddress* address) {
    connectClock.sock = sock;
    connectClock.address = *address;
    connectClock.startedNs = monotonicNs();
    if (connect((int)sock, (const sockaddr*)address->bytes, (socklen_t)sizeof(sockaddr_in)) == 0) return 0;
    int error = errno;
    // Only EINPROGRESS means a connect under way. EAGAIN from connect means the system
    // is out of local ports or buffers: WSAENOBUFS, not "would block".
    if (error == EAGAIN) return 10055;
    return winsockError(error);
}

// poll, not select: select cannot watch a descriptor at or above FD_SETSIZE. A signal
// cuts poll short (select on Windows knows no such thing): the wait then goes on for the
// time left. Around the time the connect is expected the socket is polled without
// sleeping (tcp_wait.h), so that the caller's clock reading follows the outcome at once.
int tcpWaitConnect(TcpSocket sock, int timeoutMs) {
    struct pollfd entry;
    entry.fd = (int)sock;
    entry.events = POLLOUT;
    entry.revents = 0;
    const int64_t now = monotonicNs();
    const int64_t deadline = now + (int64_t)timeoutMs * kNsPerMs;
    const bool ours = connectClock.sock == sock;
    const int64_t started = ours ? connectClock.startedNs : now;
    const bool expected = ours && connectClock.known &&
                          memcmp(&connectClock.lastAddress, &connectClock.address, sizeof(TcpAddress)) == 0;
    int64_t awakeFrom = started;
    int64_t awakeUntil = started + kTcpFirstSpinMs * kNsPerMs;
    if (expected) {
        awakeFrom = started + connectClock.lastNs - kTcpWindowMs * kNsPerMs;
        awakeUntil = started + connectClock.lastNs + kTcpWindowMs * kNsPerMs;
    }
    if (awakeUntil > deadline) awakeUntil = deadline;
    lastWait.expected = expected;
    lastWait.expectedNs = expected ? connectClock.lastNs : 0;
    lastWait.phase = kTcpDecidedAsleep;

    int n = 0;
    if (monotonicNs() < awakeFrom) n = pollUntil(&entry, awakeFrom);
    while (n == 0 && monotonicNs() < awakeUntil) {
        n = pollUntil(&entry, 0);
        if (n != 0) lastWait.phase = kTcpDecidedAwake;
    }
    if (n == 0) n = pollUntil(&entry, deadline);
    const int64_t decided = monotonicNs();
    if (n == 0) return kTcpTimedOut;
    // A refused or reset connect reports POLLERR (with POLLOUT); Windows puts it in the
    // exception set only.
    if (n > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (entry.revents & POLLOUT) != 0) {
        if (ours) {
            connectClock.known = true;
            connectClock.lastAddress = connectClock.address;
            connectClock.lastNs = decided - started;
        }
        return kTcpConnected;
    }
    return kTcpFailed;
}

void tcpLastWait(TcpWaitRecord* out) { *out = lastWait; }

int tcpPendingError(TcpSocket sock) {
    int value = 0;
    socklen_t length = (socklen_t)sizeof value;
    getsockopt((int)sock, SOL_SOCKET, SO_ERROR, &value, &length);
    return value == 0 ? 0 : winsockError(value);
}

void tcpClose(TcpSocket sock) {
    if (connectClock.sock == sock) connectClock.sock = -1;
    close((int)sock);
}
