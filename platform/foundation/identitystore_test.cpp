/*
 * Tests the identity store with real files in a temporary folder and with certificates from a
 * shared TestPKI. The helpers build PKCS#12 data in memory, with one identity or with two, which
 * the tests feed to importPKCS12. The tests then cover a full round trip from import to lookup,
 * the data that import must refuse, and the rules on labels, folder permissions and matching keys.
 */
#include "platform/foundation/identitystore.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "platform/testsupport/testpki.h"

namespace {

using platform::Error;
using platform::IdentityStore;
using platform::testing::TestCredential;
using platform::testing::TestPKI;

// Consumes p12: it is freed here, so callers must not use it again. With out null, i2d_PKCS12
// allocates the buffer itself and OPENSSL_free releases it.
std::vector<std::uint8_t> toDER(PKCS12* p12) {
    unsigned char* out = nullptr;
    const int n = i2d_PKCS12(p12, &out);
    std::vector<std::uint8_t> bytes(out, out + n);
    OPENSSL_free(out);
    PKCS12_free(p12);
    return bytes;
}

std::vector<std::uint8_t> pkcs12Of(const TestCredential& leaf, const TestCredential* ca, const std::string& pass) {
    // The stack only borrows the CA certificate, so it is released with sk_X509_free, which leaves
    // its elements alone; pop_free would drop a reference the credential still owns. Without a CA
    // the chain is empty.
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (ca) sk_X509_push(chain, ca->certificate.get());
    PKCS12* p12 = PKCS12_create(pass.c_str(), "identity", leaf.key.get(), leaf.certificate.get(), chain, 0, 0, 0, 0, 0);
    sk_X509_free(chain);
    return toDER(p12);
}

// Two certificates with their keys in one file.
std::vector<std::uint8_t> pkcs12OfTwo(const TestCredential& a, const TestCredential& b, const std::string& pass) {
    // PKCS12_create takes a single key, so the bags for two are put together by hand.
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    for (const TestCredential* c : {&a, &b}) {
        PKCS12_add_cert(&bags, c->certificate.get());
        PKCS12_add_key(&bags, c->key.get(), 0, PKCS12_DEFAULT_ITER, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                       pass.c_str());
    }
    STACK_OF(PKCS7)* safes = nullptr;
    // The value -1 leaves the safe itself unencrypted; the keys inside are already encrypted one
    // by one by PKCS12_add_key.
    PKCS12_add_safe(&safes, bags, -1, 0, pass.c_str());
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // The -1 lets OpenSSL measure the passphrase. PKCS12_parse checks this MAC, so without it the
    // file would not stand for a well-formed one with too many keys.
    PKCS12_set_mac(p12, pass.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr);
    return toDER(p12);
}

class IdentityStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // folders.
        m_dir = std::filesystem::temp_directory_path() /
                ("identitystore-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        // Only the parent is created. The identities folder is left to the store, so that its
        // creation and mode are tested too.
        std::filesystem::create_directories(m_dir);
        m_folder = (m_dir / "identities").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::filesystem::path m_dir;
    std::string m_folder;
    // Built on first use and shared by the tests of this process, so certificates and keys can be
    // compared between calls.
    static TestPKI& pki() {
        static TestPKI instance;
        return instance;
    }
};

TEST_F(IdentityStoreTest, ImportedIdentityIsFoundByItsExactLabelOnly) {
    const std::string pass = "import passphrase";
    auto identity = IdentityStore::importPKCS12(pkcs12Of(pki().serviceLeaf(), &pki().pinnedCA(), pass), pass);
    ASSERT_TRUE(identity);
    // The chain holds the CA alone; the leaf is kept apart as the identity's certificate.
    EXPECT_EQ(identity->chain.size(), 1u);

    IdentityStore store(m_folder);
    Error error;
    ASSERT_TRUE(store.addIdentity(*identity, "push provider", &error)) << error.localizedDescription();
    struct stat st;
    ASSERT_EQ(stat(m_folder.c_str(), &st), 0);
    // addIdentity had to create the folder, and with no access for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto found = store.identityWithLabel("push provider");
    ASSERT_TRUE(found);
    EXPECT_EQ(X509_cmp(found->certificate.get(), pki().serviceLeaf().certificate.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(found->key.get(), pki().serviceLeaf().key.get()), 1);
    ASSERT_EQ(found->chain.size(), 1u);

    // Near misses of the stored label: a prefix, a trailing space, other letter case and nothing
    // at all. Each must be reported as not found, not matched loosely.
    for (const char* other : {"push", "push provider ", "Push Provider", ""}) {
        Error notFound;
        EXPECT_FALSE(store.identityWithLabel(other, &notFound)) << other;
        EXPECT_EQ(notFound.code, platform::kIdentityNotFound) << other;
    }
    Error exists;
    EXPECT_FALSE(store.addIdentity(*identity, "push provider", &exists));
    EXPECT_EQ(exists.code, platform::kIdentityExists);
    EXPECT_EQ(store.labels(), std::vector<std::string>{"push provider"});
    // SHA-256 has 32 bytes: two digits and a colon each, less the last colon, make 95 characters.
    EXPECT_EQ(IdentityStore::fingerprintOfCertificate(found->certificate.get()).size(), 32u * 3 - 1);
}

TEST_F(IdentityStoreTest, ImportRefusals) {
    const std::string pass = "right";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        std::string passphrase;
    };
    // The first two cases are real PKCS#12 data. The wrong passphrase fails in PKCS12_parse, while
    // the file with two identities has the right one and is refused for its two key bags. The
    // other two already fail to decode.
    const std::vector<Case> cases = {
        {"wrong passphrase", pkcs12Of(pki().serviceLeaf(), nullptr, pass), "wrong"},
        {"two identities in one file", pkcs12OfTwo(pki().serviceLeaf(), pki().rogueLeaf(), pass), pass},
        {"not PKCS#12", {0x30, 0x03, 0x02, 0x01, 0x00}, pass},
        {"empty", {}, pass},
    };
    for (const auto& c : cases) {
        Error error;
        EXPECT_FALSE(IdentityStore::importPKCS12(c.data, c.passphrase, &error)) << c.name;
        EXPECT_EQ(error.code, platform::kIdentityImportFailed) << c.name;
    }
}

TEST_F(IdentityStoreTest, LabelsNeverLeaveTheFolderAndOpenFoldersAreRefused) {
    IdentityStore store(m_folder);
    platform::Identity identity{pki().serviceLeaf().certificate, pki().serviceLeaf().key, {}};
    ASSERT_TRUE(store.addIdentity(identity, "../../escape"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "escape"));
    EXPECT_TRUE(store.identityWithLabel("../../escape"));
    // One entry shows that the label became a single file in the folder and that writing left no
    // temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder), {}), 1);

    // Opens the folder to others: 0755 & 077 is 055, so the lookup that worked a moment ago must
    // now be refused.
    chmod(m_folder.c_str(), 0755);
    Error error;
    EXPECT_FALSE(store.identityWithLabel("../../escape", &error));
    EXPECT_EQ(error.code, platform::kIdentityStoreRefused);
    // The mode has to be restored, or checkFolder would make removeAll below fail as well.
    chmod(m_folder.c_str(), 0700);

    // A certificate paired with another key is not an identity.
    platform::Identity mismatched{pki().serviceLeaf().certificate, pki().rogueLeaf().key, {}};
    EXPECT_FALSE(store.addIdentity(mismatched, "mismatch", &error));
    EXPECT_EQ(error.code, platform::kIdentityDamaged);
    EXPECT_TRUE(store.removeAll());
    EXPECT_TRUE(store.labels().empty());
    // removeAll deletes the identity files but keeps the folder.
    EXPECT_TRUE(std::filesystem::exists(m_folder));
}

} // namespace
