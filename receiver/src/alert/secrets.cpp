// The sealing key's file, libsodium's secretbox over the alerts' secrets, masking and signing.
#include "alert/secrets.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "util/crypto.h"

namespace receiver {
namespace {

// sodium_init returns 1 when the library is already set up, so repeated calls cost little and a
// negative value alone is a failure.
void needSodium() {
    if (sodium_init() < 0) throw AlertKeyError("libsodium 無法初始化");
}

// sodium_hex2bin fails on a character that is not hex and on more digits than out can hold, and
// the check of n refuses too few. With the 32-byte key, 64 digits pass while 62 or 66 do not.
bool fromHex(const std::string& hex, std::string& out) {
    out.assign(crypto_secretbox_KEYBYTES, '\0');
    std::size_t n = 0;
    return sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, &n,
                          nullptr) == 0 &&
           n == crypto_secretbox_KEYBYTES;
}

}  // namespace

// Reads the key or, with create set, makes the file. A file that exists but cannot be opened is an
// error even with create, because a new key in its place could not open what the old one sealed.
AlertKey AlertKey::load(const std::string& path, bool create) {
    needSodium();
    AlertKey k;
    std::ifstream in(path);
    if (!in) {
        if (errno != ENOENT || !create)
            throw AlertKeyError("無法讀取警報金鑰檔 " + path + "：" + std::strerror(errno) +
                                (errno == ENOENT ? "（第一次 alert add 會建立它；多台接收器共用資料庫時，請複製同一個檔案）" : ""));
        std::string raw(crypto_secretbox_KEYBYTES, '\0');
        randomBytes(raw.data(), raw.size());
        const std::string hex = hexOf(raw) + "\n";
        // O_EXCL makes creation fail if another process has made the file since the read above, so
        // two first runs cannot overwrite each other's key.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw AlertKeyError("無法建立警報金鑰檔 " + path + "：" + std::strerror(errno));
        // A short write or a failed fsync counts as failure, and the file is then removed so that
        // a partial key is not left for the next load to read.
        const bool written = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            ::unlink(path.c_str());
            throw AlertKeyError("無法寫入警報金鑰檔 " + path);
        }
        k.key_ = raw;
        return k;
    }
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // getline has dropped the newline and the loop above the carriage return and trailing blanks,
    // so what remains must be exactly the hex digits.
    if (!fromHex(line, k.key_)) throw AlertKeyError("警報金鑰檔 " + path + " 的內容不是 64 個十六進位數字");
    return k;
}

// The sealed bytes are nonce, then MAC, then ciphertext, all in one buffer, and open() relies on
// that order. A plain text of 40 bytes gives 24 + 16 + 40 = 80 bytes, which become 108 base64
// characters.
std::string AlertKey::seal(const std::string& plain) const {
    std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    // The nonce must be new for each sealing under the same key. It is no secret and travels in
    // front of the box.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), out, reinterpret_cast<const unsigned char*>(key_.data()));
    std::string text(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), out, box.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();   // its NUL
    return text;
}

// Reverses seal(): decodes the base64, takes the nonce from the front and checks the MAC while
// decrypting.
std::string AlertKey::open(const std::string& sealed) const {
    // Base64 decodes to fewer bytes than it has characters, so the text's own length is room
    // enough, and n then holds the real size.
    std::string box(sealed.size(), '\0');
    std::size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), sealed.data(), sealed.size(),
                          nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        n < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        throw AlertKeyError("警報的密封資料損壞");
    const auto* in = reinterpret_cast<const unsigned char*>(box.data());
    // The length check above keeps this unsigned subtraction from wrapping round. An n of exactly
    // 40 is an empty plain text.
    std::string plain(n - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                   n - crypto_secretbox_NONCEBYTES, in,
                                   reinterpret_cast<const unsigned char*>(key_.data())) != 0)
        throw AlertKeyError("警報的密封資料無法用這個金鑰檔打開（金鑰檔與建立警報時的不同？）");
    return plain;
}

std::string maskedUrl(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return "***";
    const auto start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string host = url.substr(start, end - start);
    // The last @ is the one that counts, so a password that itself contains an @ is cut off whole.
    if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);   // no user or password
    if (host.empty()) return "***";
    return url.substr(0, start) + host + "/***";
}

// The receiver of a message must hash the same bytes in the same order, such as "1700000000", "."
// and the body exactly as posted. The three updates give the same MAC as one joined string,
// without copying the body.
std::string signatureOf(const std::string& secret, const std::string& timestamp, const std::string& body) {
    needSodium();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    const std::string dot = ".";
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(timestamp.data()), timestamp.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(dot.data()), dot.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&st, mac);
    return "sha256=" + hexOf(std::string(reinterpret_cast<const char*>(mac), sizeof mac));
}

}  // namespace receiver
