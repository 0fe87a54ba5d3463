// An alert's secrets: the key that seals the webhook addresses and signing secrets in the
// store (libsodium's secretbox, the key in a file of its own), the masked form of an
// address that is all anyone is shown, and the HMAC-SHA256 signature of a json message.
#pragma once

#include <stdexcept>
#include <string>

namespace receiver {

// The key file cannot be read, made or used, or a sealed text does not open with it: what()
// is a message for the administrator (naming the file, never a secret).
struct AlertKeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class AlertKey {
public:
    // The key of path: 64 hex digits (and a line end). create: a missing file is made (mode
    // 0600, its folder must exist) with a new random key. Throws AlertKeyError.
    static AlertKey load(const std::string& path, bool create);

    // plain sealed with a fresh random nonce, as base64 text; open() gives it back, and throws
    // AlertKeyError when sealed was not made with this key or was changed.
    std::string seal(const std::string& plain) const;
    std::string open(const std::string& sealed) const;

private:
    std::string key_;
};

// scheme://host[:port]/ and the rest masked ("https://hooks.example/***"); "***" alone when
// url has no scheme and host.
std::string maskedUrl(const std::string& url);

// The signature of a json message: "sha256=" and 64 hex digits of HMAC-SHA256 with secret over
// timestamp, ".", and body.
std::string signatureOf(const std::string& secret, const std::string& timestamp, const std::string& body);

}  // namespace receiver
