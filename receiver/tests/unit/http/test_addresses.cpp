// Addresses: trusted ranges, senders behind proxies, listen addresses, and the key
// connections are counted under.
#include <gtest/gtest.h>

#include "http/addresses.h"

using namespace receiver;
namespace ip = boost::asio::ip;

TEST(Forwarded, EveryLineIsReadInOrder) {
    // An address without a prefix length stands for that single address.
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

// An IPv4 address is a group of its own, also in its IPv6-mapped form. An IPv6 address is cut to
// its first 64 bits, since one host can usually pick any address within them.
TEST(Forwarded, ConnectionsAreCountedPerAddressAndPerIpv6Slash64) {
    EXPECT_EQ(addressGroup(ip::make_address("192.0.2.7")), "192.0.2.7");
    EXPECT_EQ(addressGroup(ip::make_address("::ffff:192.0.2.7")), "192.0.2.7");
    EXPECT_EQ(addressGroup(ip::make_address("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
    EXPECT_EQ(addressGroup(ip::make_address("2001:db8:1:2:bbbb::9")), addressGroup(ip::make_address("2001:db8:1:2::")));
    EXPECT_NE(addressGroup(ip::make_address("2001:db8:1:3::1")), addressGroup(ip::make_address("2001:db8:1:2::1")));
}

TEST(Addresses, RangesAndForwardedSenders) {
    namespace ip = boost::asio::ip;
    const std::vector<Cidr> trusted = {parseCidr("10.0.0.0/8"), parseCidr("::1")};
    struct Case {
        const char* peer;
        const char* forwarded;
        const char* sender;
    };
    // A header counts only when the peer is itself in a trusted range. An empty or unreadable
    // header leaves the peer as the sender, and a mapped IPv4 peer is matched against the IPv4
    // ranges.
    const Case cases[] = {
        {"203.0.113.5", "198.51.100.1", "203.0.113.5"},          // not a proxy: its header is not believed
        {"10.1.2.3", "198.51.100.1", "198.51.100.1"},
        {"10.1.2.3", "192.0.2.9, 198.51.100.1", "198.51.100.1"},  // the right-most untrusted entry
        {"10.1.2.3", "198.51.100.1, 10.9.9.9", "198.51.100.1"},
        {"10.1.2.3", "", "10.1.2.3"},
        {"10.1.2.3", "junk", "10.1.2.3"},
        {"::1", "2001:db8::1", "2001:db8::1"},
        {"::ffff:10.0.0.1", "198.51.100.7", "198.51.100.7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(senderAddress(ip::make_address(c.peer), c.forwarded, trusted).to_string(), c.sender)
            << c.peer << " / " << c.forwarded;
    EXPECT_TRUE(parseCidr("192.168.0.0/16").contains(ip::make_address("192.168.255.1")));
    EXPECT_FALSE(parseCidr("192.168.0.0/17").contains(ip::make_address("192.168.128.1")));
    EXPECT_TRUE(parseCidr("0.0.0.0/0").contains(ip::make_address("1.2.3.4")));
    // A prefix length of 0 still covers only its own address family.
    EXPECT_FALSE(parseCidr("0.0.0.0/0").contains(ip::make_address("::2")));
    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "host/8", "10.0.0.0/x"})
        EXPECT_THROW(parseCidr(bad), std::invalid_argument) << bad;
    std::string host;
    unsigned short port;
    parseListen("[::1]:8443", host, port);
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 8443);
    // The port is required and must fit in 16 bits, at most 65535.
    EXPECT_THROW(parseListen("127.0.0.1", host, port), std::invalid_argument);
    EXPECT_THROW(parseListen("127.0.0.1:70000", host, port), std::invalid_argument);
}
