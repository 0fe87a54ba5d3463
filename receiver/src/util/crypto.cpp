// Hashes and randomness: SHA-256 (OpenSSL) and the system's random source.
#include "util/crypto.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace receiver {

std::string hexOf(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    // Taking each byte as unsigned char keeps b >> 4 within 0 to 15; a negative char would index
    // outside kHex. The byte 0xA7 gives 'a', then '7'.
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hexOf(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

void randomBytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // One call may fill less than was asked, so p and size move on by n. A call interrupted by
        // a signal is repeated with both unchanged.
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace receiver
