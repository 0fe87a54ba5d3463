// Where the time of a connect goes between the program's clock readings and the wire:
// COUNT connects to TARGET:PORT, INTERVAL_MS apart, each through the POSIX backend's own
// calls as the program makes them (mode "backend") or with a plain poll() for the wait
// (mode "asleep"), printing for each its local port and three wall-clock times in ns:
// right before the connect starts, right after connect() returns, right after the wait
// has seen it decided. bench/accuracy --connect-split sets them beside the capture.
//
//   connect_split TARGET PORT COUNT INTERVAL_MS backend|asleep
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/tcp.h"

static long long wallNs() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: connect_split TARGET PORT COUNT INTERVAL_MS backend|asleep\n");
        return 2;
    }
    in_addr target;
    if (inet_pton(AF_INET, argv[1], &target) != 1) return 2;
    const int port = atoi(argv[2]);
    const int count = atoi(argv[3]);
    const int intervalMs = atoi(argv[4]);
    const bool backend = strcmp(argv[5], "backend") == 0;
    for (int i = 0; i < count && i < 1000; i++) {
        if (i) usleep((useconds_t)intervalMs * 1000);
        TcpSocket sock = 0;
        if (tcpCreate(&sock) != 0) return 1;
        tcpSetNonBlocking(sock);
        TcpAddress address;
        tcpFillAddress(target.s_addr, port, &address);
        long long t0 = wallNs();
        int rc = tcpStartConnect(sock, &address);
        long long t1 = wallNs();
        int outcome = rc == 0 ? kTcpConnected : kTcpFailed;
        if (rc == 10035) {
            if (backend) {
                outcome = tcpWaitConnect(sock, 3000);
            } else {
                pollfd entry = {(int)sock, POLLOUT, 0};
                outcome = poll(&entry, 1, 3000) > 0 && (entry.revents & POLLERR) == 0 ? kTcpConnected : kTcpFailed;
            }
        }
        long long t2 = wallNs();
        sockaddr_in local;
        socklen_t length = sizeof local;
        getsockname((int)sock, (sockaddr*)&local, &length);
        if (outcome == kTcpConnected) printf("%d %lld %lld %lld\n", ntohs(local.sin_port), t0, t1, t2);
        tcpClose(sock);
    }
    return 0;
}
