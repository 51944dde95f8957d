/*
 * Wraps X.509 certificates and judges a server's chain for a host name with OpenSSL.
 * Trust::evaluate picks a store of anchors, either one built from the anchors set on the object or
 * the shared system store, and verifies the first certificate against it with the rest of the
 * chain as helpers. The system store is loaded on first use and kept in a global guarded by a
 * mutex; each user holds a counted reference, so replacing the anchors file does not disturb an
 * evaluation under way.
 */
#include "platform/foundation/trust.h"

#include <algorithm>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace platform {

namespace {

// Guards both the file name and the store, which must change together.
std::mutex g_anchorsMutex;
std::string g_anchorsFile;
// The system's anchors as loaded from g_anchorsFile (or the system's own paths); null until first asked for.
X509_STORE* g_systemAnchors = nullptr;

bool isIPAddressLiteral(const std::string& host) {
    return host.find(':') != std::string::npos ||
           host.find_first_not_of("0123456789.") == std::string::npos;
}

} // namespace

// Takes over the caller's reference to the certificate; the destructor releases it.
Certificate::Certificate(X509* certificate, std::vector<std::uint8_t> der)
    : m_x509(certificate), m_der(std::move(der)) {}

Certificate::~Certificate() { X509_free(m_x509); }

std::shared_ptr<Certificate> Certificate::createWithData(const std::vector<std::uint8_t>& der) {
    if (der.empty())
        return nullptr;
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    // d2i_X509 moves the cursor past what it read, so a cursor short of the end means trailing
    // bytes, which are refused too.
    if (!certificate || cursor != der.data() + der.size()) {
        X509_free(certificate);
        ERR_clear_error();
        return nullptr;
    }
    return std::make_shared<Certificate>(certificate, der);
}

std::shared_ptr<Certificate> Certificate::createWithX509(X509* certificate) {
    if (!certificate)
        return nullptr;
    // The first call only measures. The second writes and moves its pointer, hence the separate
    // cursor.
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        return nullptr;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(certificate, &cursor);
    X509_up_ref(certificate);
    return std::make_shared<Certificate>(certificate, std::move(der));
}

Trust::Trust(std::vector<std::shared_ptr<Certificate>> chain, std::string hostName)
    : m_chain(std::move(chain)), m_hostName(std::move(hostName)) {}

void Trust::setAnchorCertificates(std::vector<std::shared_ptr<Certificate>> anchors) {
    // evaluate dereferences each anchor without a check, so nulls must not get in.
    anchors.erase(std::remove(anchors.begin(), anchors.end(), nullptr), anchors.end());
    m_anchors = std::move(anchors);
}

// A chain that fails verification still returns true, with RecoverableTrustFailure and a reason;
// callers must look at result, not only at the return value.
bool Trust::evaluate(TrustResult& result) {
    result = TrustResult::Invalid;
    m_failureReason.clear();
    if (m_chain.empty() || !m_chain[0]) {
        m_failureReason = "no certificate";
        return false;
    }

    X509_STORE* store = nullptr;
    if (!m_anchors.empty()) {
        store = X509_STORE_new();
        for (const auto& anchor : m_anchors)
            X509_STORE_add_cert(store, anchor->x509());
    } else {
        store = copySystemAnchors();
        if (!store) {
            m_failureReason = "the system's anchors could not be loaded";
            result = TrustResult::OtherError;
            return false;
        }
    }

    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i < m_chain.size(); ++i) {
        // Pushing takes no reference. The certificates stay owned by m_chain, and sk_X509_free
        // below releases only the stack.
        if (m_chain[i])
            sk_X509_push(untrusted, m_chain[i]->x509());
    }
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    bool evaluated = false;
    if (context && X509_STORE_CTX_init(context, store, m_chain[0]->x509(), untrusted) == 1) {
        // The parameters belong to the context and must be set before X509_verify_cert, which
        // applies purpose and host along with the signatures and dates.
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        if (isIPAddressLiteral(m_hostName))
            X509_VERIFY_PARAM_set1_ip_asc(param, m_hostName.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, m_hostName.c_str(), m_hostName.size());
        evaluated = true;
        if (X509_verify_cert(context) == 1) {
            result = TrustResult::Unspecified;
        } else {
            result = TrustResult::RecoverableTrustFailure;
            m_failureReason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
        }
    } else {
        m_failureReason = "the chain could not be evaluated";
        result = TrustResult::OtherError;
    }
    // The context points at the store and the stack, so it goes first.
    X509_STORE_CTX_free(context);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    // OpenSSL's error queue belongs to the thread; leftovers could be mistaken for the failure of
    // a later TLS call.
    ERR_clear_error();
    return evaluated;
}

void Trust::setSystemAnchorsFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_anchorsMutex);
    g_anchorsFile = path;
    // Evaluations holding the old store keep their reference.
    X509_STORE_free(g_systemAnchors);
    g_systemAnchors = nullptr;
}

// A load that fails is cached as well, and stays until setSystemAnchorsFile drops it.
X509_STORE* Trust::copySystemAnchors() {
    std::lock_guard<std::mutex> lock(g_anchorsMutex);
    if (!g_systemAnchors) {
        // Loaded once: a bundle of a hundred and more certificates takes many milliseconds to parse, which every
        // new connection paid when each loaded its own.
        X509_STORE* store = X509_STORE_new();
        if (!store)
            return nullptr;
        if (g_anchorsFile.empty() ? X509_STORE_set_default_paths(store) != 1
                                  : X509_STORE_load_file(store, g_anchorsFile.c_str()) != 1)
            ERR_clear_error(); // an unreadable file trusts nothing: every evaluation fails
        g_systemAnchors = store;
    }
    // The caller's reference is taken under the lock, before setSystemAnchorsFile could free the
    // store.
    X509_STORE_up_ref(g_systemAnchors);
    return g_systemAnchors;
}

std::string Trust::systemAnchorsFile() {
    std::lock_guard<std::mutex> lock(g_anchorsMutex);
    return g_anchorsFile;
}

} // namespace platform
