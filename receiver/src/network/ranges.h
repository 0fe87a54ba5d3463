// Sender addresses as the location lookup reads them, and the ranges it answers without
// a database: internal networks, and addresses that name no network on the Internet.
#pragma once

#include <netinet/in.h>

#include <string_view>

namespace receiver {

// "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1", "fe80::1%eth0" or "[2001:db8::1]" into
// the 16-byte form the location database is keyed by: an IPv4 address (and an IPv4-mapped
// IPv6 one) as ::ffff:a.b.c.d. False, out untouched, for any other text.
bool parseAddress(std::string_view text, in6_addr& out);

enum class SpecialRange {
    None,     // an address of the Internet: the database places it
    Inside,   // loopback, private (RFC 1918), shared (100.64.0.0/10), link-local, IPv6 unique
              // local (fc00::/7) and site-local, "this network", benchmarking, unspecified
    Nowhere,  // documentation, multicast, reserved and discard-only ranges: no network owns them
};

// Which of the ranges above holds a (in the form parseAddress gives).
SpecialRange specialRange(const in6_addr& a);

}  // namespace receiver
