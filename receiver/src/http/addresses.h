// Addresses: trusted proxy ranges and the sender's address behind them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace receiver {

struct Cidr {
    boost::asio::ip::address network;
    int prefix = 0;
    bool contains(const boost::asio::ip::address& a) const;
};

// "10.0.0.0/8", "::1/128" or a bare address; throws std::invalid_argument.
Cidr parseCidr(const std::string& text);

// True when the address lies in one of the ranges (a trusted proxy, say).
bool inAnyRange(const boost::asio::ip::address& a, const std::vector<Cidr>& ranges);

bool isLoopback(const boost::asio::ip::address& a);

// The sender: the direct peer, unless the peer is a trusted proxy; then the right-most
// address of X-Forwarded-For that is not itself a trusted proxy.
boost::asio::ip::address senderAddress(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                                       const std::vector<Cidr>& trusted);

// The same from every X-Forwarded-For line of a request, joined in their order (a line the
// client wrote comes before the ones its proxies added).
boost::asio::ip::address senderAddress(const boost::asio::ip::address& peer,
                                       const std::vector<std::string_view>& forwardedLines,
                                       const std::vector<Cidr>& trusted);

// The key under which connections are counted per sender: the address itself, for IPv6
// its /64 (one subscriber's usual share), an IPv4-mapped address as IPv4.
std::string addressGroup(const boost::asio::ip::address& a);

// "127.0.0.1:8080", "[::1]:8080", ":8080" (every address); throws std::invalid_argument.
void parseListen(const std::string& text, std::string& host, unsigned short& port);

}  // namespace receiver
