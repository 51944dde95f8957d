#pragma once

// Signing keys made per test run, and the content signature the service
// would send: DSA over the MD5 hex text of the data, Base64.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace orvanta::lumora::testsupport {

class SigningKey {
public:
    // "DSA" (1024-bit p, 160-bit q) or "RSA" (2048).
    static std::shared_ptr<SigningKey> generate(const std::string& kind);
    // A key kept by privateKeyPem; throws std::runtime_error when the text holds none.
    static std::shared_ptr<SigningKey> fromPrivateKeyPem(const std::string& pem);
    ~SigningKey();

    std::string privateKeyPem() const;

    std::string publicKeyPem() const;
    // The DER signature of the MD5 hex text of the data under SHA-1.
    std::vector<uint8_t> sign(const uint8_t* data, size_t size) const;
    std::string signBase64(const std::vector<uint8_t>& data) const;

private:
    explicit SigningKey(EVP_PKEY* key) : m_key(key) {}
    EVP_PKEY* m_key;
};

std::string toBase64(const std::vector<uint8_t>& bytes);

// One DSA key per test process, installed as the content verification key.
const SigningKey& installTestContentKey();

} // namespace orvanta::lumora::testsupport
