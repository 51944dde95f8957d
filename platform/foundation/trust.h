#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace platform {

// A DER-encoded X.509 certificate.
class Certificate {
public:
    // Null when the bytes are not one DER certificate.
    static std::shared_ptr<Certificate> createWithData(const std::vector<std::uint8_t>& der);
    static std::shared_ptr<Certificate> createWithX509(X509* certificate); // takes a reference of its own
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    const std::vector<std::uint8_t>& data() const { return m_der; }
    X509* x509() const { return m_x509; }

    Certificate(X509* certificate, std::vector<std::uint8_t> der);

private:
    X509* m_x509;
    std::vector<std::uint8_t> m_der;
};

enum class TrustResult {
    Invalid = 0,
    Proceed = 1,
    Deny = 3,
    Unspecified = 4, // the chain is valid and nobody has decided otherwise
    RecoverableTrustFailure = 5,
    FatalTrustFailure = 6,
    OtherError = 7,
};

// A server's certificate chain and the host it must be valid for, evaluated against trust anchors. Anchors set
// here are the only ones trusted: the system's anchors are not added back, whatever setAnchorCertificatesOnly says,
// so that a pinned anchor cannot be bypassed by a certificate the system trusts.
class Trust {
public:
    // chain[0] is the server's own certificate. Without anchors of its own the chain is judged against the
    // system's (copySystemAnchors).
    Trust(std::vector<std::shared_ptr<Certificate>> chain, std::string hostName);
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;

    const std::vector<std::shared_ptr<Certificate>>& certificateChain() const { return m_chain; }
    const std::string& hostName() const { return m_hostName; }

    void setAnchorCertificates(std::vector<std::shared_ptr<Certificate>> anchors);
    const std::vector<std::shared_ptr<Certificate>>& anchorCertificates() const { return m_anchors; }
    void setAnchorCertificatesOnly(bool only) { m_anchorsOnly = only; }
    bool anchorCertificatesOnly() const { return m_anchorsOnly; }

    // Verifies the chain for a TLS server of hostName, at the present time. Returns false only when it could not
    // evaluate at all; result says how the evaluation came out.
    bool evaluate(TrustResult& result);
    // Why the last evaluation failed ("certificate has expired", ...); empty after a success.
    const std::string& failureReason() const { return m_failureReason; }

    // The file of anchors the system trusts (PEM), for tests; empty restores the system's own.
    static void setSystemAnchorsFile(const std::string& path);
    static std::string systemAnchorsFile();
    // The system's anchors, loaded once for the file in force and shared by every evaluation that has no anchors
    // of its own: a new reference (X509_STORE_free it), null when no store could be made.
    static X509_STORE* copySystemAnchors();

private:
    std::vector<std::shared_ptr<Certificate>> m_chain;
    std::string m_hostName;
    std::vector<std::shared_ptr<Certificate>> m_anchors;
    bool m_anchorsOnly = false;
    std::string m_failureReason;
};

} // namespace platform
