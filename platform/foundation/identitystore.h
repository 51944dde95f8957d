#pragma once
// Certificates with their private keys ("identities") kept under exact labels in a folder readable by the user
// alone: one PEM file per label holding the certificate, its chain and the key. A folder or file that others can
// read, or that another user owns, is refused. PKCS#12 data is imported with the caller's passphrase; none is
// stored.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace platform {

struct Identity {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;
    std::vector<std::shared_ptr<X509>> chain; // issuers sent along with the certificate, nearest first
};

extern const char* const kIdentityStoreErrorDomain;
constexpr long kIdentityNotFound = 1;
constexpr long kIdentityStoreRefused = 2;  // the folder or a file can be read by others
constexpr long kIdentityDamaged = 3;       // a file that does not hold a certificate and its key
constexpr long kIdentityImportFailed = 4;  // bad passphrase, not PKCS#12, or not exactly one identity
constexpr long kIdentityExists = 5;

class IdentityStore {
public:
    // "identities" in the application-support folder.
    static std::shared_ptr<IdentityStore> defaultStore();
    explicit IdentityStore(std::string folder);

    // The identity stored under exactly this label.
    std::shared_ptr<Identity> identityWithLabel(const std::string& label, Error* error = nullptr) const;
    // Stores under the label; an existing label is refused (kIdentityExists).
    bool addIdentity(const Identity& identity, const std::string& label, Error* error = nullptr);
    bool removeIdentity(const std::string& label, Error* error = nullptr);
    // Removes every identity of this store's folder and nothing else.
    bool removeAll(Error* error = nullptr);
    std::vector<std::string> labels() const;

    // PKCS#12 data holding exactly one certificate with its key.
    static std::shared_ptr<Identity> importPKCS12(const std::vector<std::uint8_t>& data, const std::string& passphrase,
                                                  Error* error = nullptr);
    // The subject's common name (the whole subject when it has none).
    static std::string summaryOfCertificate(X509* certificate);
    // SHA-256 of the DER form, upper-case hexadecimal in pairs separated by ':'.
    static std::string fingerprintOfCertificate(X509* certificate);

    const std::string& folder() const { return m_folder; }

private:
    std::string pathForLabel(const std::string& label) const;
    bool checkFolder(bool create, Error* error) const;

    const std::string m_folder;
    mutable std::mutex m_mutex;
};

} // namespace platform
