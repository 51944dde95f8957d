/*
 * Makes throwaway certificates in memory with OpenSSL. CAs and leaves take the same path: a fresh
 * key, a bare certificate with subject, validity and public key, then the issuer's name, the
 * extensions and last the signature, which covers all that was set before it. The TestPKI
 * constructor runs this for two CAs and the leaves that hang under them or sign themselves.
 * Credentials hold their OpenSSL objects in shared pointers, so copies of a credential share one
 * certificate and key.
 */
#include "platform/testsupport/testpki.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace platform::testing {

namespace {

std::shared_ptr<EVP_PKEY> makeKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("EC key generation failed");
    // EVP_PKEY is an opaque type, so the pointer needs OpenSSL's own free function as its deleter.
    return {key, EVP_PKEY_free};
}

// Parses value in OpenSSL's configuration syntax. The certificate must already have its public
// key, because the value "hash" is worked out from it through the context.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        throw std::runtime_error("bad certificate extension " + value);
    // Position -1 appends. The certificate takes a copy, which is why the extension is freed here.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Leaves the issuer's name, the extensions and the signature to the caller. Both times are offsets
// in seconds from now, negative for the past.
std::shared_ptr<X509> newCertificate(const std::string& commonName, EVP_PKEY* key, long notBefore, long notAfter) {
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit, so a first byte of 0xff becomes 0x7f and the number encodes as a
    // positive integer without an extra leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfter);
    X509_set_pubkey(certificate.get(), key);
    // This pointer belongs to the certificate, so the entries are added in place and it must not
    // be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Lumora tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return certificate;
}

} // namespace

std::vector<std::uint8_t> TestCredential::der() const {
    // The first call, without a buffer, only measures the encoding.
    const int length = i2d_X509(certificate.get(), nullptr);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length > 0 ? length : 0));
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a separate cursor.
    unsigned char* cursor = bytes.data();
    i2d_X509(certificate.get(), &cursor);
    return bytes;
}

std::string TestCredential::keyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is passed, so the key is written unencrypted and fromPem() can read it without a
    // password.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO and must be copied before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

TestCredential TestCredential::fromPem(const std::string& certificatePem, const std::string& keyPem) {
    TestCredential credential;
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    credential.certificate.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
    BIO_free(bio);
    bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    credential.key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    // Checked only after both reads, when both BIOs are already freed, so throwing here leaks
    // nothing.
    if (!credential.certificate || !credential.key)
        throw std::runtime_error("not a certificate and its private key in PEM");
    return credential;
}

std::string TestCredential::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

// Built on first use and kept until the program ends, so the reference stays valid. The first name
// also becomes the common name of leaves made from this list.
const std::vector<std::string>& TestPKI::serviceHostNames() {
    static const std::vector<std::string> names{"phone.lumora.test", "oauth.lumora.test", "matching.lumora.test",
                                                "media.lumora.test"};
    return names;
}

TestCredential TestPKI::makeCA(const std::string& commonName) {
    TestCredential ca;
    ca.key = makeKey();
    // Valid from an hour ago for 365 days; the early start leaves room for clocks that differ a
    // little.
    ca.certificate = newCertificate(commonName, ca.key.get(), -3600, 365L * 24 * 3600);
    // A root names itself as issuer, and the extensions below likewise take it as both issuer and
    // subject.
    X509_set_issuer_name(ca.certificate.get(), X509_get_subject_name(ca.certificate.get()));
    addExtension(ca.certificate.get(), ca.certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.certificate.get(), ca.certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.certificate.get(), ca.certificate.get(), NID_subject_key_identifier, "hash");
    X509_sign(ca.certificate.get(), ca.key.get(), EVP_sha256());
    return ca;
}

TestCredential TestPKI::makeLeaf(const TestCredential* issuer, const std::vector<std::string>& dnsNames,
                                 long notBeforeOffset, long notAfterOffset, const std::string& extendedKeyUsage) {
    TestCredential leaf;
    leaf.key = makeKey();
    leaf.certificate = newCertificate(dnsNames.empty() ? "leaf" : dnsNames[0], leaf.key.get(), notBeforeOffset,
                                      notAfterOffset);
    // Without an issuer the leaf takes its own name here and its own key for the signature below,
    // so the two agree.
    X509* signer = issuer ? issuer->certificate.get() : leaf.certificate.get();
    X509_set_issuer_name(leaf.certificate.get(), X509_get_subject_name(signer));
    std::string alternativeNames;
    // Names "a.test" and "b.test" give "DNS:a.test,DNS:b.test". With no names the extension is
    // left out.
    for (const auto& name : dnsNames)
        alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + name;
    addExtension(leaf.certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf.certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(leaf.certificate.get(), signer, NID_ext_key_usage, extendedKeyUsage);
    if (!alternativeNames.empty())
        addExtension(leaf.certificate.get(), signer, NID_subject_alt_name, alternativeNames);
    X509_sign(leaf.certificate.get(), issuer ? issuer->key.get() : leaf.key.get(), EVP_sha256());
    return leaf;
}

// Each CA must exist before the leaves it signs.
TestPKI::TestPKI() {
    const auto& names = serviceHostNames();
    m_pinnedCA = makeCA("Lumora Test Pinned CA");
    m_serviceLeaf = makeLeaf(&m_pinnedCA, names);
    m_systemCA = makeCA("Lumora Test System CA");
    // Carries the same names as the service's leaf, so what sets it apart is the CA that signed
    // it.
    m_rogueLeaf = makeLeaf(&m_systemCA, names);
    // Valid from ten days ago until 24 hours ago, so it has the right names and issuer and fails
    // on time alone.
    m_expiredLeaf = makeLeaf(&m_pinnedCA, names, -10L * 24 * 3600, -24L * 3600);
    m_wrongNameLeaf = makeLeaf(&m_pinnedCA, {"elsewhere.test"});
    m_selfSignedLeaf = makeLeaf(nullptr, names);
}

// Replaces what the file held. Only the CA's certificate is written, not its private key.
bool TestPKI::writeSystemBundle(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << m_systemCA.pem();
    return static_cast<bool>(out);
}

} // namespace platform::testing
