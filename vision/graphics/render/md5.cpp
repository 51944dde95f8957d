/*
 * Hashes a byte range in one call to OpenSSL's EVP interface, throwing std::runtime_error if that
 * fails or yields other than 16 bytes.
 */
#include "vision/graphics/render/md5.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace orvanta::graphics::render {

MD5Digest md5Digest(const void* data, size_t length) {
    MD5Digest digest{};
    unsigned size = 0;
    if (!EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr) || size != digest.size())
        throw std::runtime_error("MD5 digest failed");
    return digest;
}

} // namespace orvanta::graphics::render
