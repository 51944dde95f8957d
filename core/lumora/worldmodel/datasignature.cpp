/*
 * Checks content signatures: verifyDataSignature turns the data into its MD5 hex text with md5Hex
 * and has OpenSSL verify the signature over that text, using SHA-1 and the current public key. The
 * key is PEM text guarded by a mutex and copied out for each check, so a key set while a check
 * runs counts from the next one. base64DecodeString stands apart and turns signature text into the
 * bytes the check takes.
 */
#include "core/lumora/worldmodel/datasignature.h"

#include <mutex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/augmentations/base64/base64.h"
#include "core/lumora/worldmodel/contentverificationkey.h"
#include "vision/graphics/render/md5.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::lumora {

using vision::LOG_ERROR;
using vision::lumoraLogger;

namespace {

std::mutex keyMutex;
// The reference outlives the call but is not guarded by itself, so callers hold keyMutex for as
// long as they use it.
std::string& keyText() {
    static std::string key = LUMORA_CONTENT_VERIFICATION_KEY;
    return key;
}

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Reports the oldest error in the calling thread's OpenSSL queue and drops the rest, so the next
// failure does not inherit them.
void logSslError() {
    const unsigned long code = ERR_get_error();
    lumoraLogger.getStream(LOG_ERROR, 40009)
        << "Caught SSL error: " << code << " ( " << ERR_error_string(code, nullptr) << " )" << std::endl;
    ERR_clear_error();
}

} // namespace

void setContentVerificationKey(const std::string& pem) {
    std::lock_guard<std::mutex> lock(keyMutex);
    keyText() = pem;
}

std::string contentVerificationKey() {
    std::lock_guard<std::mutex> lock(keyMutex);
    return keyText();
}

std::string md5Hex(const uint8_t* data, int length) {
    if (!data || length < 0)
        return "";
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : graphics::render::md5Digest(data, size_t(length))) {
        // High four bits first: the byte 0xd4 becomes "d4".
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

std::vector<uint8_t> base64DecodeString(const std::string& text) {
    if (text.size() > size_t(INT32_MAX))
        return {};
    // Four characters give at most three bytes: the padded "Zm9vYmE=" gets room for 6 and is cut
    // to the 5 decoded below.
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    const int n = augmentations::base64Decode(bytes.data(), text.data(), int(text.size()));
    if (n < 0)
        return {};
    bytes.resize(size_t(n));
    return bytes;
}

bool verifyDataSignature(const uint8_t* data, int dataLength, const uint8_t* signature, int signatureLength) {
    if (dataLength < 0 || signatureLength < 0 || (!data && dataLength > 0) || (!signature && signatureLength > 0))
        throw std::invalid_argument("verifyDataSignature: null data with a length");
    // An empty signature proves nothing, whatever the data.
    if (signatureLength == 0)
        return false;

    const std::string pem = contentVerificationKey();
    // An error left over from earlier OpenSSL work on this thread would otherwise be logged as the
    // cause of a failure here.
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> key;
    {
        BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        if (bio) {
            key.reset(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
            BIO_free(bio);
        }
    }
    if (!key) {
        logSslError();
        return false;
    }
    // Empty data may come as a null pointer, for which md5Hex returns "" instead of the digest of
    // no bytes, so a non-null pointer replaces it.
    const std::string hex = md5Hex(data ? data : reinterpret_cast<const uint8_t*>(""), dataLength);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1 ||
        EVP_DigestVerifyUpdate(ctx.get(), hex.data(), hex.size()) != 1) {
        logSslError();
        throw std::runtime_error("Error while verifying signature");
    }
    // The result is 1 for a match, 0 for a mismatch and negative for another error, such as a
    // signature that is not readable DER.
    const int result = EVP_DigestVerifyFinal(ctx.get(), signature, size_t(signatureLength));
    if (result < 0) {
        logSslError();
        throw std::runtime_error("Error while verifying signature");
    }
    ERR_clear_error();
    return result == 1;
}

} // namespace orvanta::lumora
