/*
 * Runs IPv4 TCP connects over Winsock, which must already be started, while callers handle only a
 * TcpSocket and address bytes. A timed connect goes create, non-blocking, start, wait, then
 * pending error, and ends with a close.
 */
#include "platform/tcp.h"

#include <winsock2.h>
#include <string.h>

static_assert(sizeof(sockaddr_in) == sizeof(TcpAddress), "TcpAddress holds a sockaddr_in");

void tcpFillAddress(uint32_t address, int port, TcpAddress* out) {
    sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons((u_short)port);
    // Stored as it stands, so it must already be in network byte order; only the port is swapped
    // here.
    in.sin_addr.s_addr = address;
    memcpy(out->bytes, &in, sizeof in);
}

int tcpCreate(TcpSocket* out) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    *out = (TcpSocket)s;
    return 0;
}

void tcpSetNonBlocking(TcpSocket sock) {
    u_long on = 1;
    ioctlsocket((SOCKET)sock, FIONBIO, &on);
}

int tcpStartConnect(TcpSocket sock, const TcpAddress* address) {
    // On a non-blocking socket this normally gives WSAEWOULDBLOCK: the attempt is under way, not
    // failed.
    if (connect((SOCKET)sock, (const sockaddr*)address->bytes, (int)sizeof(sockaddr_in)) == 0) return 0;
    return WSAGetLastError();
}

int tcpWaitConnect(TcpSocket sock, int timeoutMs) {
    fd_set writeSet;
    fd_set exceptSet;
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    FD_SET((SOCKET)sock, &writeSet);
    // Winsock reports a failed connect here, not in the write set; without it a refusal would look
    // like a time-out.
    FD_SET((SOCKET)sock, &exceptSet);
    timeval limit;
    limit.tv_sec = timeoutMs / 1000;
    // 1500 ms becomes 1 s and 500000 µs.
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    int n = select(0, nullptr, &writeSet, &exceptSet, &limit);
    if (n > 0 && FD_ISSET((SOCKET)sock, &writeSet)) return kTcpConnected;
    if (n == 0) return kTcpTimedOut;
    return kTcpFailed;
}

int tcpPendingError(TcpSocket sock) {
    int value = 0;
    int length = (int)sizeof value;
    getsockopt((SOCKET)sock, SOL_SOCKET, SO_ERROR, (char*)&value, &length);
    return value;
}

void tcpClose(TcpSocket sock) { closesocket((SOCKET)sock); }
