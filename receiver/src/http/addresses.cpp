// Trusted proxy ranges, the sender behind them, address groups for the per-address cap, and listen addresses.
#include "http/addresses.h"

#include <stdexcept>

namespace receiver {
namespace ip = boost::asio::ip;

namespace {
// Puts addresses into one form, IPv4-mapped IPv6 as plain IPv4, and decides from that form who
// sent a request and how the sender is counted. The range test, the loopback test, the walk
// through the forwarded list and the group key all go through this function, so a dual-stack
// socket's view of an IPv4 peer matches IPv4 ranges and shares its key. Text from the
// configuration is parsed strictly and throws; a bad entry in a forwarded list just ends the walk.
ip::address unmapped(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}
}  // namespace

bool Cidr::contains(const ip::address& raw) const {
    const ip::address a = unmapped(raw);
    // Ranges match only within their own family. The network must already be unmapped, as
    // parseCidr leaves it, since only the address is converted here.
    if (a.is_v4() != network.is_v4()) return false;
    auto bytesOf = [](const ip::address& x) {
        std::vector<unsigned char> out;
        if (x.is_v4()) {
            auto b = x.to_v4().to_bytes();
            out.assign(b.begin(), b.end());
        } else {
            auto b = x.to_v6().to_bytes();
            out.assign(b.begin(), b.end());
        }
        return out;
    };
    auto x = bytesOf(a), n = bytesOf(network);
    int bits = prefix;
    for (std::size_t i = 0; i < x.size() && bits > 0; ++i, bits -= 8) {
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((x[i] & mask) != (n[i] & mask)) return false;
    }
    return true;
}

Cidr parseCidr(const std::string& text) {
    Cidr c;
    auto slash = text.find('/');
    boost::system::error_code ec;
    c.network = unmapped(ip::make_address(text.substr(0, slash), ec));
    if (ec) throw std::invalid_argument("not an address range: " + text);
    // The limit follows the unmapped address, so a range written in mapped form takes a prefix of
    // at most 32.
    const int max = c.network.is_v4() ? 32 : 128;
    c.prefix = max;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        // Checked before std::stoi, which would accept a sign or leading blanks; three digits
        // cannot overflow an int.
        if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument("not an address range: " + text);
        c.prefix = std::stoi(bits);
        if (c.prefix > max) throw std::invalid_argument("not an address range: " + text);
    }
    return c;
}

bool isLoopback(const ip::address& a) { return unmapped(a).is_loopback(); }

bool inAnyRange(const ip::address& a, const std::vector<Cidr>& ranges) {
    for (const Cidr& c : ranges)
        if (c.contains(a)) return true;
    return false;
}

ip::address senderAddress(const ip::address& peer, std::string_view forwardedFor, const std::vector<Cidr>& trusted) {
    auto isTrusted = [&](const ip::address& a) { return inAnyRange(a, trusted); };
    ip::address sender = unmapped(peer);
    if (!isTrusted(sender)) return sender;
    // Read from the right, because each proxy appends the peer it saw. With P and Q trusted, peer
    // P and "A, B, Q" give B: Q is passed over, B ends the walk and A is never read. If every
    // entry is trusted, the left-most one is returned.
    std::string_view rest = forwardedFor;
    while (!rest.empty()) {
        auto comma = rest.rfind(',');
        std::string_view item = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        boost::system::error_code ec;
        ip::address a = ip::make_address(std::string(item), ec);
        // An empty item fails to parse too; the sender then stays the last trusted hop reached.
        if (ec) break;   // a malformed entry: believe nothing left of it
        sender = unmapped(a);
        if (!isTrusted(sender)) break;
    }
    return sender;
}

ip::address senderAddress(const ip::address& peer, const std::vector<std::string_view>& forwardedLines,
                          const std::vector<Cidr>& trusted) {
    std::string joined;
    for (std::string_view line : forwardedLines) {
        // An empty line would add an empty item, which would end the walk early.
        if (line.empty()) continue;
        if (!joined.empty()) joined += ',';
        joined.append(line.data(), line.size());
    }
    return senderAddress(peer, joined, trusted);
}

std::string addressGroup(const ip::address& raw) {
    const ip::address a = unmapped(raw);
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    // Clears the lower 64 bits, so 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return ip::address_v6(bytes).to_string() + "/64";
}

void parseListen(const std::string& text, std::string& host, unsigned short& port) {
    // The last colon splits, as an IPv6 host has colons of its own. The host is written before the
    // port is checked, so after a throw it may already have changed while port has not.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--listen takes ADDRESS:PORT");
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "::";
    const std::string p = text.substr(colon + 1);
    // The length is tested first, so std::stoi sees at most 99999. Port 0 is accepted.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 65535)
        throw std::invalid_argument("--listen takes ADDRESS:PORT");
    port = static_cast<unsigned short>(std::stoi(p));
}

}  // namespace receiver
