// TCP connect primitives, one call each, so that the caller can time a connect with
// nothing else between its clock readings.
//
// Error numbers are Winsock's on both builds (POSIX translates errno): 10035
// WSAEWOULDBLOCK, 10061 WSAECONNREFUSED, 10060 WSAETIMEDOUT, 10051 WSAENETUNREACH,
// 10065 WSAEHOSTUNREACH, 10049 WSAEADDRNOTAVAIL, 10013 WSAEACCES, 10024 WSAEMFILE, ...
//
// tcpFillAddress: an IPv4 socket address (address in network byte order, port in host
//   order, the trailing 8 bytes zero) ready for tcpStartConnect.
// tcpCreate: an IPv4 stream socket; 0, or the error number (nothing to close then).
// tcpSetNonBlocking: switches it to non-blocking mode; the outcome is not reported.
// tcpStartConnect: starts the connect and returns at once: 0 connected already, 10035
//   under way, else the error number.
// tcpWaitConnect: blocks until the connect under way is decided or `timeoutMs` have
//   passed: kTcpConnected, kTcpTimedOut, or kTcpFailed (refused, reset, or the wait
//   itself failed).
// tcpPendingError: the socket's pending error (SO_ERROR), 0 when none could be read.
// tcpClose: closes the socket; the outcome is not reported.
#pragma once
#include <stdint.h>

typedef intptr_t TcpSocket;

struct TcpAddress {
    uint8_t bytes[16];  // a sockaddr_in
};

const int kTcpConnected = 1;
const int kTcpTimedOut = 0;
const int kTcpFailed = -1;

void tcpFillAddress(uint32_t address, int port, TcpAddress* out);
int tcpCreate(TcpSocket* out);
void tcpSetNonBlocking(TcpSocket sock);
int tcpStartConnect(TcpSocket sock, const TcpAddress* address);
int tcpWaitConnect(TcpSocket sock, int timeoutMs);
int tcpPendingError(TcpSocket sock);
void tcpClose(TcpSocket sock);
