#pragma once

// Certificates made at test time: a pinned CA and a leaf for the service's host names, and the variants a pinned
// client must refuse. Nothing here is ever written into the repository.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace platform::testing {

// A certificate and its private key (EC P-256).
struct TestCredential {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;

    std::vector<std::uint8_t> der() const;
    std::string pem() const;
    std::string keyPem() const;
    // A credential kept by pem() and keyPem(); throws std::runtime_error when either text holds none.
    static TestCredential fromPem(const std::string& certificatePem, const std::string& keyPem);
};

class TestPKI {
public:
    // The service's names: phone., oauth., matching. and media.lumora.test.
    static const std::vector<std::string>& serviceHostNames();

    TestPKI();

    // The CA the client pins ("NimboOpsCA.der") and the service's leaf under it.
    const TestCredential& pinnedCA() const { return m_pinnedCA; }
    const TestCredential& serviceLeaf() const { return m_serviceLeaf; }
    // A CA of the test's "system" bundle, and a leaf for the service's names under it.
    const TestCredential& systemCA() const { return m_systemCA; }
    const TestCredential& rogueLeaf() const { return m_rogueLeaf; }
    // Under the pinned CA, but expired / for another name ("elsewhere.test").
    const TestCredential& expiredLeaf() const { return m_expiredLeaf; }
    const TestCredential& wrongNameLeaf() const { return m_wrongNameLeaf; }
    // The service's names, signed by itself.
    const TestCredential& selfSignedLeaf() const { return m_selfSignedLeaf; }

    // Writes the system bundle (PEM of systemCA) to path.
    bool writeSystemBundle(const std::string& path) const;

    // Building blocks. Validity is in seconds from now.
    static TestCredential makeCA(const std::string& commonName);
    // Signed by issuer, or by itself when issuer is null; a client's certificate takes "clientAuth" as usage.
    static TestCredential makeLeaf(const TestCredential* issuer, const std::vector<std::string>& dnsNames,
                                   long notBeforeOffset = -3600, long notAfterOffset = 30L * 24 * 3600,
                                   const std::string& extendedKeyUsage = "serverAuth");

private:
    TestCredential m_pinnedCA, m_serviceLeaf, m_systemCA, m_rogueLeaf, m_expiredLeaf, m_wrongNameLeaf,
        m_selfSignedLeaf;
};

} // namespace platform::testing
