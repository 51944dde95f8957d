/*
 * Wraps an OpenSSL private key so that tests can sign data, and can hand the matching public key
 * to the content verification code. A key is generated or read from PEM, owned by one object and
 * freed with it. Signing goes through two digests: the data becomes MD5 hex text, and that text is
 * what the SHA-1 signature covers. installTestContentKey ties it together by making one DSA key
 * and registering its public half.
 */
#include "core/lumora/testsupport/contentkeys.h"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/augmentations/base64/base64.h"
#include "core/lumora/worldmodel/datasignature.h"

namespace orvanta::lumora::testsupport {

// DSA needs two stages: domain parameters are generated first, then a key pair is drawn from them.
// A kind other than "DSA" gives an RSA key.
std::shared_ptr<SigningKey> SigningKey::generate(const std::string& kind) {
    EVP_PKEY* key = nullptr;
    if (kind == "DSA") {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* params = nullptr;
        if (!pctx || EVP_PKEY_paramgen_init(pctx) <= 0 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) <= 0 ||
            EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160) <= 0 || EVP_PKEY_paramgen(pctx, &params) <= 0)
            throw std::runtime_error("DSA parameter generation failed");
        EVP_PKEY_CTX_free(pctx);
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
        if (!kctx || EVP_PKEY_keygen_init(kctx) <= 0 || EVP_PKEY_keygen(kctx, &key) <= 0)
            throw std::runtime_error("DSA key generation failed");
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
    } else {
        key = EVP_RSA_gen(2048);
    }
    if (!key)
        throw std::runtime_error("key generation failed");
    return std::shared_ptr<SigningKey>(new SigningKey(key));
}

SigningKey::~SigningKey() { EVP_PKEY_free(m_key); }

std::shared_ptr<SigningKey> SigningKey::fromPrivateKeyPem(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying it, so pem has to outlive
    // the read.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key)
        throw std::runtime_error("not a private key in PEM");
    return std::shared_ptr<SigningKey>(new SigningKey(key));
}

std::string SigningKey::privateKeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, m_key, nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio, &text);
    // The text belongs to the BIO, so it is copied out before BIO_free.
    std::string pem(text, size_t(length));
    BIO_free(bio);
    return pem;
}

std::string SigningKey::publicKeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, m_key);
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio, &text);
    std::string pem(text, size_t(length));
    BIO_free(bio);
    return pem;
}

std::vector<uint8_t> SigningKey::sign(const uint8_t* data, size_t size) const {
    // A null pointer, as an empty vector may give, is replaced by a valid one.
    const std::string hex = md5Hex(data ? data : reinterpret_cast<const uint8_t*>(""), int(size));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, m_key) != 1 ||
        EVP_DigestSignUpdate(ctx, hex.data(), hex.size()) != 1 || EVP_DigestSignFinal(ctx, nullptr, &length) != 1)
        throw std::runtime_error("signing failed");
    // The first DigestSignFinal gives only an upper bound, since a DER-encoded DSA signature
    // varies in length; the second call sets the real length and the vector is cut to it.
    std::vector<uint8_t> signature(length);
    if (EVP_DigestSignFinal(ctx, signature.data(), &length) != 1)
        throw std::runtime_error("signing failed");
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    return signature;
}

std::string SigningKey::signBase64(const std::vector<uint8_t>& data) const {
    return toBase64(sign(data.data(), data.size()));
}

std::string toBase64(const std::vector<uint8_t>& bytes) {
    // Four characters per started group of three bytes, plus one spare: 4 bytes give 4 * 2 + 1 =
    // 9. The resize then keeps the count the encoder returns.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    text.resize(size_t(augmentations::base64Encode(text.data(), bytes.data(), int(bytes.size()))));
    return text;
}

const SigningKey& installTestContentKey() {
    // The static runs its initialiser once, so later calls return the same key and do not install
    // it again.
    static const std::shared_ptr<SigningKey> key = [] {
        auto made = SigningKey::generate("DSA");
        setContentVerificationKey(made->publicKeyPem());
        return made;
    }();
    return *key;
}

} // namespace orvanta::lumora::testsupport
