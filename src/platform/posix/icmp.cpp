// ICMP echo through an ICMP datagram ("ping") socket, or a raw ICMP socket where
// net.ipv4.ping_group_range allows no datagram socket; the replies are matched here,
// and timed by the kernel's time stamps of the request and the reply where it gives them.
#include "platform/icmp.h"

#include <errno.h>
#include <time.h>  // before linux/errqueue.h, which uses struct timespec

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "icmp_timing.h"
#include "monotonic.h"

// Linux: ICMP datagram ("ping") sockets, raw sockets, IP_RECVERR, ICMP_FILTER and
// SO_TIMESTAMPING.

namespace {

// IP_* status codes of the IP Helper library.
const uint32_t kIpBufTooSmall = 11001;
const uint32_t kIpDestNetUnreachable = 11002;
const uint32_t kIpDestHostUnreachable = 11003;
const uint32_t kIpDestProtUnreachable = 11004;  // also IP_DEST_PROHIBITED
const uint32_t kIpDestPortUnreachable = 11005;
const uint32_t kIpNoResources = 11006;
const uint32_t kIpPacketTooBig = 11009;
const uint32_t kIpReqTimedOut = 11010;
const uint32_t kIpBadRoute = 11012;
const uint32_t kIpTtlExpiredTransit = 11013;
const uint32_t kIpTtlExpiredReassem = 11014;
const uint32_t kIpParamProblem = 11015;
const uint32_t kIpSourceQuench = 11016;
const uint32_t kIpGeneralFailure = 11050;

const uint8_t kEchoReply = 0;
const uint8_t kDestUnreachable = 3;
const uint8_t kSourceQuench = 4;
const uint8_t kEchoRequest = 8;
const uint8_t kTimeExceeded = 11;
const uint8_t kParameterProblem = 12;
const uint8_t kAnyCode = 0xff;

struct IcmpErrorStatus {
    uint8_t type;
    uint8_t code;  // kAnyCode: every code of the type
    uint32_t status;
};

// An ICMP error about our request, as the status Windows reports for it.
const IcmpErrorStatus kIcmpErrors[] = {
    {kDestUnreachable, 0, kIpDestNetUnreachable},    // net unreachable
    {kDestUnreachable, 1, kIpDestHostUnreachable},   // host unreachable
    {kDestUnreachable, 2, kIpDestProtUnreachable},   // protocol unreachable
    {kDestUnreachable, 3, kIpDestPortUnreachable},   // port unreachable
    {kDestUnreachable, 4, kIpPacketTooBig},          // fragmentation needed
    {kDestUnreachable, 5, kIpBadRoute},              // source route failed
    {kDestUnreachable, 6, kIpDestNetUnreachable},    // network unknown
    {kDestUnreachable, 7, kIpDestHostUnreachable},   // host unknown
    {kDestUnreachable, 9, kIpDestProtUnreachable},   // network prohibited
    {kDestUnreachable, 10, kIpDestProtUnreachable},  // host prohibited
    {kDestUnreachable, 11, kIpDestNetUnreachable},   // net unreachable for TOS
    {kDestUnreachable, 12, kIpDestHostUnreachable},  // host unreachable for TOS
    {kDestUnreachable, 13, kIpDestProtUnreachable},  // communication prohibited
    {kDestUnreachable, kAnyCode, kIpDestHostUnreachable},
    {kTimeExceeded, 0, kIpTtlExpiredTransit},
    {kTimeExceeded, 1, kIpTtlExpiredReassem},
    {kTimeExceeded, kAnyCode, kIpTtlExpiredTransit},
    {kParameterProblem, kAnyCode, kIpParamProblem},
    {kSourceQuench, kAnyCode, kIpSourceQuench},
};

uint32_t icmpErrorStatus(uint8_t type, uint8_t code) {
    for (const IcmpErrorStatus& entry : kIcmpErrors) {
        if (entry.type == type && (entry.code == code || entry.code == kAnyCode)) return entry.status;
    }
    return kIpGeneralFailure;
}

bool isIcmpError(uint8_t type) {
    return type == kDestUnreachable || type == kTimeExceeded || type == kParameterProblem ||
           type == kSourceQuench;
}

struct ErrnoStatus {
    int error;
    uint32_t status;
};

// A request that the system refused to send, or a local error about it.
const ErrnoStatus kSendErrors[] = {
    {ENETUNREACH, kIpDestNetUnreachable}, {ENETDOWN, kIpDestNetUnreachable},
    {EHOSTUNREACH, kIpDestHostUnreachable}, {EHOSTDOWN, kIpDestHostUnreachable},
    {ECONNREFUSED, kIpDestPortUnreachable}, {EMSGSIZE, kIpPacketTooBig},
    {ENOBUFS, kIpNoResources}, {ENOMEM, kIpNoResources}, {EAGAIN, kIpNoResources},
};

uint32_t sendErrorStatus(int error) {
    for (const ErrnoStatus& entry : kSendErrors) {
        if (entry.error == error) return entry.status;
    }
    return kIpGeneralFailure;
}

const size_t kHeaderBytes = 8;
const size_t kReceiveBytes = 1024;

uint16_t sequenceCounter = 0;  // one sequence for every request of the process
// The identifier of our requests on a raw socket, picked once: the process number mixed
// with the clock, since two programs in separate PID namespaces may share a network.
uint16_t rawIdentifier = 0;

int64_t nowNs() { return monotonicNs(); }

// The kernel's time stamps are wall-clock times: this is the clock they are set beside.
int64_t wallNs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

int64_t stampNs(const struct timespec& stamp) { return (int64_t)stamp.tv_sec * 1000000000 + stamp.tv_nsec; }

// Software time stamps of every packet the socket sends (into its error queue, the
// packet itself left out) and receives. The scheduling stamp is taken as the request
// enters the device's queue, before anything on the device (a capture among them) sees
// it, so that the round trip is never shorter than the one on the device; the driver's
// transmit stamp, a few microseconds later, stands in where there is none. The receive
// stamp is taken as the reply comes in from the device, where a capture stamps it too.
const unsigned kStampFlags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_SCHED |
                             SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                             SOF_TIMESTAMPING_OPT_TSONLY;

// The transmit stamps read from the error queue since the request was sent (0: none).
struct SendStamps {
    int64_t sentNs;       // SCM_TSTAMP_SND
    int64_t scheduledNs;  // SCM_TSTAMP_SCHED
};

IcmpEchoTiming lastTiming = {false, kIcmpTimedByClock, kIcmpTimedByClock, 0, 0, 0, 0, 0};

// The software stamp (the first of the three) of a received packet or queue entry; 0
// when the control data holds none.
// A message for recvmsg of one buffer, the sender's address and ancillary data.
void prepareMessage(msghdr* message, iovec* part, void* buffer, size_t size, sockaddr_in* from, uint8_t* control,
                    size_t controlSize) {
    part->iov_base = buffer;
    part->iov_len = size;
    memset(message, 0, sizeof *message);
    message->msg_name = from;
    message->msg_namelen = sizeof *from;
    message->msg_iov = part;
    message->msg_iovlen = 1;
    message->msg_control = control;
    message->msg_controllen = controlSize;
}

int64_t softwareStamp(msghdr* message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SO_TIMESTAMPING) {
            struct timespec stamps[3];
            memcpy(stamps, CMSG_DATA(c), sizeof stamps);
            return stampNs(stamps[0]);
        }
        if (c->cmsg_type == SO_TIMESTAMPNS) {
            struct timespec stamp;
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return stampNs(stamp);
        }
    }
    return 0;
}

uint16_t checksum(const uint8_t* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < count; i += 2) sum += (uint32_t)(bytes[i] << 8 | bytes[i + 1]);
    if (count % 2 != 0) sum += (uint32_t)(bytes[count - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

uint16_t read16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

uint32_t readAddress(const uint8_t* p) {
    uint32_t value;
    memcpy(&value, p, 4);  // stays in network byte order
    return value;
}

// An echo request header (8 bytes) is ours when it carries our sequence and, on a raw
// socket, our identifier (a datagram socket's identifier is the kernel's, which also
// only hands the socket packets that carry it).
bool isOurRequest(const uint8_t* header, bool raw, uint16_t identifier, uint16_t sequence) {
    return header[0] == kEchoRequest && read16(header + 6) == sequence &&
           (!raw || read16(header + 4) == identifier);
}

enum Verdict { kIgnore, kAnswered, kFailed };

// A packet from the raw socket: IPv4 header, then the ICMP message.
Verdict readRawPacket(const uint8_t* packet, size_t length, bool truncated, uint32_t address,
                      uint16_t identifier, uint16_t sequence, uint32_t* status) {
    if (length < 20 || (packet[0] >> 4) != 4) return kIgnore;
    size_t ipBytes = (size_t)(packet[0] & 0x0f) * 4;
    if (ipBytes < 20 || length < ipBytes + kHeaderBytes) return kIgnore;
    const uint8_t* icmp = packet + ipBytes;
    size_t icmpBytes = length - ipBytes;

    if (icmp[0] == kEchoReply) {
        // A raw socket also gets damaged packets, which the kernel would have dropped.
        if (truncated || checksum(icmp, icmpBytes) != 0) return kIgnore;
        if (icmp[1] != 0 || readAddress(packet + 12) != address) return kIgnore;
        if (read16(icmp + 4) != identifier || read16(icmp + 6) != sequence) return kIgnore;
        *status = 0;
        return kAnswered;
    }
    if (!isIcmpError(icmp[0])) return kIgnore;
    // The error quotes the IPv4 header and at least the first 8 bytes of the packet it is
    // about; that quote, not the checksum (a long error may not have fitted our buffer),
    // tells whether it is about our request.
    const uint8_t* quoted = icmp + kHeaderBytes;
    size_t quotedBytes = icmpBytes - kHeaderBytes;
    if (quotedBytes < 20 || (quoted[0] >> 4) != 4) return kIgnore;
    size_t quotedIpBytes = (size_t)(quoted[0] & 0x0f) * 4;
    if (quotedIpBytes < 20 || quotedBytes < quotedIpBytes + kHeaderBytes) return kIgnore;
    if (quoted[9] != IPPROTO_ICMP || readAddress(quoted + 16) != address) return kIgnore;
    if (!isOurRequest(quoted + quotedIpBytes, true, identifier, sequence)) return kIgnore;
    *status = icmpErrorStatus(icmp[0], icmp[1]);
    return kFailed;
}

// A packet from the datagram socket: the ICMP message alone.
Verdict readDatagram(const uint8_t* message, size_t length, const sockaddr_in* from,
                     uint32_t address, uint16_t sequence, uint32_t* status) {
    if (length < kHeaderBytes || message[0] != kEchoReply || message[1] != 0) return kIgnore;
    if (from->sin_addr.s_addr != address || read16(message + 6) != sequence) return kIgnore;
    *status = 0;
    return kAnswered;
}

// The socket's error queue: on the datagram socket (IP_RECVERR) an entry holds the
// request it is about and why it failed; on both sockets an entry may be a transmit
// stamp of a request (with no packet), kept in `stamps` when given. Drained completely,
// which also clears the socket's error.
Verdict readErrorQueue(int fd, uint32_t address, uint16_t sequence, uint32_t* status, SendStamps* stamps) {
    Verdict verdict = kIgnore;
    for (;;) {
        uint8_t request[kHeaderBytes + kIcmpMaxData];
        uint8_t control[256];
        sockaddr_in target;
        iovec part;
        msghdr message;
        prepareMessage(&message, &part, request, sizeof request, &target, control, sizeof control);
        ssize_t n = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0) break;
        bool stampEntry = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if ((c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR)) continue;
            sock_extended_err error;
            memcpy(&error, CMSG_DATA(c), sizeof error);
            if (error.ee_origin != SO_EE_ORIGIN_TIMESTAMPING) continue;
            stampEntry = true;
            int64_t at = softwareStamp(&message);
            if (stamps == nullptr || at == 0) continue;
            // Only one request is under way at a time, and the queue is drained before
            // each is sent: the first stamp of each kind is this request's.
            if (error.ee_info == SCM_TSTAMP_SND && stamps->sentNs == 0) stamps->sentNs = at;
            if (error.ee_info == SCM_TSTAMP_SCHED && stamps->scheduledNs == 0) stamps->scheduledNs = at;
        }
        if (stampEntry || verdict != kIgnore || (size_t)n < kHeaderBytes) continue;
        if (target.sin_addr.s_addr != address || !isOurRequest(request, false, 0, sequence)) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err error;
            memcpy(&error, CMSG_DATA(c), sizeof error);
            if (error.ee_origin == SO_EE_ORIGIN_ICMP) {
                *status = icmpErrorStatus(error.ee_type, error.ee_code);
            } else {
                *status = sendErrorStatus((int)error.ee_errno);
            }
            verdict = kFailed;
        }
    }
    // Whatever is left pending (an error without a queue entry) is read and dropped, so
    // that the next poll waits again.
    int pending = 0;
    socklen_t pendingLength = sizeof pending;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength);
    return verdict;
}

}  // namespace

bool icmpOpen(IcmpHandle* handle) {
    // An ICMP datagram socket needs no privilege, but the system grants it only to the
    // groups in net.ipv4.ping_group_range (empty by default). Without it we fall back to
    // a raw ICMP socket, which needs root or CAP_NET_RAW and sees every ICMP packet of
    // the host, so replies must be matched to our request with care.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        int on = 1;
        setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    } else {
        fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) return false;
        // Only echo replies and the errors that may be about a request reach us.
        icmp_filter filter;
        filter.data = ~((1u << kEchoReply) | (1u << kDestUnreachable) | (1u << kSourceQuench) |
                        (1u << kTimeExceeded) | (1u << kParameterProblem));
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    // The kernel's time stamps of the requests and replies. A kernel without
    // SO_TIMESTAMPING may still stamp what comes in (SO_TIMESTAMPNS); whatever is not
    // stamped is timed by the clock, read right at sendto and right after the reply.
    int flags = (int)kStampFlags;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    *handle = fd;
    return true;
}

void icmpSendEcho(IcmpHandle handle, uint32_t address, const void* data, uint32_t dataSize,
                  uint32_t timeoutMs, IcmpEchoOutcome* outcome) {
    outcome->replies = 0;
    outcome->status = 0;
    outcome->roundTripMs = 0;
    outcome->lastError = 0;
    if (dataSize > kIcmpMaxData) {
        outcome->lastError = kIpBufTooSmall;
        return;
    }
    const int fd = (int)handle;
    int type = 0;
    socklen_t typeLength = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength);
    const bool raw = type == SOCK_RAW;
    if (rawIdentifier == 0) rawIdentifier = (uint16_t)(((uint32_t)getpid() ^ (uint32_t)(nowNs() >> 10)) | 1);
    const uint16_t identifier = rawIdentifier;
    const uint16_t sequence = ++sequenceCounter;

    uint8_t request[kHeaderBytes + kIcmpMaxData];
    request[0] = kEchoRequest;
    request[1] = 0;
    request[2] = 0;
    request[3] = 0;
    request[4] = (uint8_t)(identifier >> 8);
    request[5] = (uint8_t)identifier;
    request[6] = (uint8_t)(sequence >> 8);
    request[7] = (uint8_t)sequence;
    memcpy(request + kHeaderBytes, data, dataSize);
    const size_t requestBytes = kHeaderBytes + dataSize;
    uint16_t sum = checksum(request, requestBytes);
    request[2] = (uint8_t)(sum >> 8);
    request[3] = (uint8_t)sum;

    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;

    // An error about an earlier request that came after its deadline would still be
    // queued, and would fail this send; so would a late transmit stamp be taken for
    // this request's. Both are dropped first (no entry can be about the request not yet
    // sent).
    {
        uint32_t stale = 0;
        readErrorQueue(fd, address, sequence, &stale, nullptr);
    }

    SendStamps stamps = {0, 0};
    const int64_t wallBeforeSend = wallNs();
    const int64_t sentAt = nowNs();
    if (sendto(fd, request, requestBytes, 0, (const sockaddr*)&to, sizeof to) < 0) {
        outcome->lastError = sendErrorStatus(errno);
        return;
    }
    const int64_t deadline = sentAt + (int64_t)timeoutMs * 1000000;

    // One deadline for the request: every wait is for the time still left of it.
    uint32_t failure = kIpReqTimedOut;
    for (;;) {
        int64_t left = deadline - nowNs();
        if (left <= 0) break;
        pollfd entry = {fd, POLLIN, 0};
        int n = poll(&entry, 1, (int)((left + 999999) / 1000000));
        if (n < 0 && errno != EINTR) {
            failure = kIpGeneralFailure;
            break;
        }
        if (n <= 0) continue;

        uint32_t status = 0;
        Verdict verdict = kIgnore;
        if ((entry.revents & POLLERR) != 0) {
            verdict = readErrorQueue(fd, address, sequence, &status, &stamps);
        } else if ((entry.revents & POLLIN) != 0) {
            uint8_t packet[kReceiveBytes];
            uint8_t control[256];
            sockaddr_in from;
            iovec part;
            msghdr message;
            prepareMessage(&message, &part, packet, sizeof packet, &from, control, sizeof control);
            ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
            const int64_t receivedAt = nowNs();
            const int64_t wallAfterReceive = wallNs();
            if (got < 0) continue;
            // MSG_TRUNC: got is the packet's own length, which may exceed what was kept.
            bool truncated = (size_t)got > sizeof packet;
            if (truncated) got = (ssize_t)sizeof packet;
            if (raw) {
                verdict = readRawPacket(packet, (size_t)got, truncated, address, identifier, sequence, &status);
            } else if (!truncated) {
                verdict = readDatagram(packet, (size_t)got, &from, address, sequence, &status);
            }
            if (verdict == kAnswered) {
                // The request's stamp is queued before its packet leaves the device, so
                // it is there by the time the reply is; it is read now if the reply was
                // seen first.
                if (stamps.sentNs == 0 && stamps.scheduledNs == 0) {
                    uint32_t unused = 0;
                    readErrorQueue(fd, address, sequence, &unused, &stamps);
                }
                IcmpEchoTiming timing;
                timing.valid = true;
                timing.beforeSendNs = wallBeforeSend;
                timing.afterReceiveNs = wallAfterReceive;
                int64_t sentStamp = stamps.scheduledNs != 0 ? stamps.scheduledNs : stamps.sentNs;
                timing.sendSource = sentStamp != 0 ? kIcmpTimedByKernel : kIcmpTimedByClock;
                timing.sentNs = sentStamp != 0 ? sentStamp : wallBeforeSend;
                int64_t receivedStamp = softwareStamp(&message);
                timing.receiveSource = receivedStamp != 0 ? kIcmpTimedByKernel : kIcmpTimedByClock;
                timing.receivedNs = receivedStamp != 0 ? receivedStamp : wallAfterReceive;
                // The stamps lie between the clock readings around them, and the wall
                // clock ran as the monotonic one did (slewing aside); else the wall clock
                // was set in between, and the monotonic clock's round trip is the one.
                const int64_t monotonicTrip = receivedAt - sentAt;
                const int64_t wallTrip = wallAfterReceive - wallBeforeSend;
                const int64_t drift = wallTrip > monotonicTrip ? wallTrip - monotonicTrip : monotonicTrip - wallTrip;
                if (timing.sentNs < wallBeforeSend || timing.receivedNs < timing.sentNs ||
                    timing.receivedNs > wallAfterReceive || drift > monotonicTrip / 1000 + 20000) {
                    timing.sendSource = kIcmpTimedByClock;
                    timing.receiveSource = kIcmpTimedByClock;
                    timing.sentNs = wallBeforeSend;
                    timing.receivedNs = wallBeforeSend + monotonicTrip;
                }
                timing.roundTripNs = timing.receivedNs - timing.sentNs;
                lastTiming = timing;
                outcome->replies = 1;
                outcome->roundTripMs = (uint32_t)(timing.roundTripNs / 1000000);  // cut, as Windows does
                return;
            }
        } else {
            failure = kIpGeneralFailure;  // POLLNVAL / POLLHUP: the socket is of no more use
            break;
        }
        if (verdict == kFailed) {
            // Windows hands an ICMP error back as a reply record carrying its status; its
            // time is the clock's (it matters to no figure).
            outcome->replies = 1;
            outcome->status = status;
            outcome->roundTripMs = (uint32_t)((nowNs() - sentAt) / 1000000);
            return;
        }
    }
    outcome->lastError = failure;
}

void icmpLastEchoTiming(IcmpEchoTiming* out) { *out = lastTiming; }

void icmpClose(IcmpHandle handle) { close((int)handle); }
