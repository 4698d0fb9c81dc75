// SPDX-License-Identifier: MIT
#include "content_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace bgrm_tool {

namespace {

using digest_context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Each byte gives two digits, high half first, so 0x3f becomes "3f" and a 32-byte digest becomes
// 64 characters.
std::string hex(const unsigned char *bytes, unsigned length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Finalising ends the context: it takes no more data until it is initialised again. A failure
// comes back as "", which no real digest can be.
std::string finish(EVP_MD_CTX *context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) return "";
    return hex(digest, length);
}

}  // namespace

std::string file_sha256(const std::string &path, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return "";
    }
    digest_context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<char> buffer(1 << 20);
    // A null context or failed set-up skips the read loop and leaves got at 0, so the failure is
    // reported as a hashing error, not a read error.
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    ssize_t got = 0;
    while (ok && (got = ::read(fd, buffer.data(), buffer.size())) > 0)
        ok = EVP_DigestUpdate(context.get(), buffer.data(), std::size_t(got)) == 1;
    // Saved before close, which may overwrite errno.
    const int read_errno = errno;
    ::close(fd);
    if (got < 0) {
        error = "cannot read " + path + ": " + std::strerror(read_errno);
        return "";
    }
    // Failures in set-up, update and finalising all meet here as an empty digest; error is written
    // only on failure.
    const std::string digest = ok ? finish(context.get()) : "";
    if (digest.empty()) error = "cannot hash " + path + ": the SHA-256 digest is not available";
    return digest;
}

std::string text_sha256(const std::string &text) {
    digest_context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1)
        return "";
    return finish(context.get());
}

// Finalises a copy, so the caller's running digest stays open for further updates.
std::string sha256_so_far(const EVP_MD_CTX *context) {
    digest_context copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context) != 1) return "";
    return finish(copy.get());
}

}  // namespace bgrm_tool
