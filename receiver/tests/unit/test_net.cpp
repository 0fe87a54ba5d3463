// Senders behind proxies and the key connections are counted under.
#include <gtest/gtest.h>

#include "http/addresses.h"

using namespace receiver;
namespace ip = boost::asio::ip;

TEST(Forwarded, EveryLineIsReadInOrder) {
    const std::vector<Cidr> trusted = {parseCidr("127.0.0.1"), parseCidr("10.0.0.0/8")};
    struct Case {
        std::vector<std::string_view> lines;
        const char* sender;
    };
    const Case cases[] = {
        {{"127.0.0.1", "203.0.113.9"}, "203.0.113.9"},           // a forged first line is not the sender
        {{"198.51.100.1, 127.0.0.1", "203.0.113.7, 10.1.1.1"}, "203.0.113.7"},
        {{"198.51.100.1", ""}, "198.51.100.1"},                  // an empty line is no entry
        {{"203.0.113.5"}, "203.0.113.5"},
        {{}, "127.0.0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(senderAddress(ip::make_address("127.0.0.1"), c.lines, trusted).to_string(), c.sender);
}

TEST(Forwarded, ConnectionsAreCountedPerAddressAndPerIpv6Slash64) {
    EXPECT_EQ(addressGroup(ip::make_address("192.0.2.7")), "192.0.2.7");
    // An IPv4 address in its IPv6-mapped form must share the key of the plain one, or one sender
    // would be counted twice.
    EXPECT_EQ(addressGroup(ip::make_address("::ffff:192.0.2.7")), "192.0.2.7");
    EXPECT_EQ(addressGroup(ip::make_address("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
    // Only the first four groups make the key, so hosts differing in the low 64 bits count
    // together.
    EXPECT_EQ(addressGroup(ip::make_address("2001:db8:1:2:bbbb::9")), addressGroup(ip::make_address("2001:db8:1:2::")));
    EXPECT_NE(addressGroup(ip::make_address("2001:db8:1:3::1")), addressGroup(ip::make_address("2001:db8:1:2::1")));
}
