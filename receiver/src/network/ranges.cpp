// The special-purpose address ranges (IANA's IPv4 and IPv6 registries) that the location
// lookup answers itself, and the parse of a sender's address text.
#include "network/ranges.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace receiver {

namespace {

struct Range {
    in6_addr first{};
    int prefix = 0;   // of the 128 bits
    SpecialRange kind = SpecialRange::None;
};

bool startsWith(const in6_addr& a, const Range& r) {
    const int whole = r.prefix / 8;
    if (std::memcmp(a.s6_addr, r.first.s6_addr, static_cast<std::size_t>(whole)) != 0)
        return false;
    const int rest = r.prefix % 8;
    if (rest == 0)
        return true;
    const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (a.s6_addr[whole] & mask) == (r.first.s6_addr[whole] & mask);
}

Range range(const char* address, int prefix, SpecialRange kind) {
    Range r;
    parseAddress(address, r.first);
    // An IPv4 range is the same range of ::ffff:0:0/96.
    r.prefix = std::strchr(address, ':') ? prefix : 96 + prefix;
    r.kind = kind;
    return r;
}

const std::vector<Range>& ranges() {
    constexpr SpecialRange in = SpecialRange::Inside, nowhere = SpecialRange::Nowhere;
    static const std::vector<Range> table = {
        range("0.0.0.0", 8, in),          // "this network"
        range("10.0.0.0", 8, in),         // private
        range("100.64.0.0", 10, in),      // shared address space (carrier-grade NAT)
        range("127.0.0.0", 8, in),        // loopback
        range("169.254.0.0", 16, in),     // link-local
        range("172.16.0.0", 12, in),      // private
        range("192.0.0.0", 24, in),       // protocol assignments
        range("192.168.0.0", 16, in),     // private
        range("198.18.0.0", 15, in),      // benchmarking
        range("192.0.2.0", 24, nowhere),  // documentation (TEST-NET-1, -2, -3)
        range("198.51.100.0", 24, nowhere),
        range("203.0.113.0", 24, nowhere),
        range("224.0.0.0", 4, nowhere),   // multicast
        range("240.0.0.0", 4, nowhere),   // reserved, and the broadcast address
        range("::", 128, in),             // unspecified
        range("::1", 128, in),            // loopback
        range("64:ff9b:1::", 48, in),     // local-use translation
        range("2001:2::", 48, in),        // benchmarking
        range("fc00::", 7, in),           // unique local
        range("fe80::", 10, in),          // link-local
        range("fec0::", 10, in),          // site-local
        range("100::", 64, nowhere),      // discard-only
        range("2001:db8::", 32, nowhere), // documentation
        range("3fff::", 20, nowhere),     // documentation
        range("ff00::", 8, nowhere),      // multicast
    };
    return table;
}

}  // namespace

bool parseAddress(std::string_view text, in6_addr& out) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    const std::size_t zone = text.find('%');   // fe80::1%eth0: the zone names no network
    if (zone != std::string_view::npos)
        text = text.substr(0, zone);
    char buffer[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof buffer)
        return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    in_addr v4{};
    if (inet_pton(AF_INET, buffer, &v4) == 1) {
        in6_addr mapped{};
        mapped.s6_addr[10] = 0xff;
        mapped.s6_addr[11] = 0xff;
        std::memcpy(&mapped.s6_addr[12], &v4, 4);
        out = mapped;
        return true;
    }
    return inet_pton(AF_INET6, buffer, &out) == 1;
}

SpecialRange specialRange(const in6_addr& a) {
    for (const Range& r : ranges())
        if (startsWith(a, r))
            return r.kind;
    return SpecialRange::None;
}

}  // namespace receiver
