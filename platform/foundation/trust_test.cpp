/*
 * Checks trust evaluation and certificate parsing against a test PKI that supplies good, expired,
 * misnamed, self-signed and foreign leaf certificates. The first test runs a table of leaf, host
 * and anchors through Trust::evaluate, the second feeds malformed bytes to
 * Certificate::createWithData, and the third watches the shared system store across changes of the
 * anchors file. Tests that need system anchors write a bundle into a temporary folder and put it
 * in force through a scoped object, so the machine's own anchors play no part.
 */
#include "platform/foundation/trust.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <fstream>

#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"
#include "platform/testsupport/tlstestserver.h"

using namespace platform;
using namespace platform::testing;

namespace {

std::shared_ptr<Certificate> certificateOf(const TestCredential& credential) {
    return Certificate::createWithData(credential.der());
}

} // namespace

// The same leaf appears with and without the pin, which shows that each set of anchors is used
// alone: the bundle's leaf passes under system anchors and fails under the pin, and the service
// leaf does the reverse.
TEST(TrustTest, ChainsAreJudgedAgainstTheAnchorsSetElseTheSystemsAlone) {
    TestPKI pki;
    TemporaryDirectory folder;
    ASSERT_TRUE(pki.writeSystemBundle(folder / "bundle.pem"));
    ScopedSystemAnchors anchors(folder / "bundle.pem");
    const auto pin = certificateOf(pki.pinnedCA());
    ASSERT_TRUE(pin);

    struct Case {
        const char* name;
        const TestCredential* leaf;
        const char* host;
        bool pinned;
        bool trusted;
        // Matching the reason proves that a case failed for the intended cause, such as the name
        // and not the issuer. It is not looked at for trusted cases.
        const char* reason; // part of the failure reason
    };
    const Case cases[] = {
        {"service leaf, pinned", &pki.serviceLeaf(), "oauth.lumora.test", true, true, ""},
        {"service leaf, other service name", &pki.serviceLeaf(), "media.lumora.test", true, true, ""},
        {"service leaf, a name it lacks", &pki.serviceLeaf(), "lumora.test", true, false, "mismatch"},
        {"bundle leaf, pinned", &pki.rogueLeaf(), "phone.lumora.test", true, false, "issuer"},
        {"bundle leaf, system anchors", &pki.rogueLeaf(), "phone.lumora.test", false, true, ""},
        {"service leaf, system anchors", &pki.serviceLeaf(), "phone.lumora.test", false, false, "issuer"},
        {"expired, pinned", &pki.expiredLeaf(), "phone.lumora.test", true, false, "expired"},
        {"wrong name, pinned", &pki.wrongNameLeaf(), "phone.lumora.test", true, false, "mismatch"},
        {"self-signed, pinned", &pki.selfSignedLeaf(), "phone.lumora.test", true, false, "self-signed"},
        {"self-signed, system anchors", &pki.selfSignedLeaf(), "phone.lumora.test", false, false, "self-signed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trust trust({certificateOf(*c.leaf)}, c.host);
        if (c.pinned) {
            trust.setAnchorCertificates({pin});
            trust.setAnchorCertificatesOnly(false); // never widens a pin
        }
        TrustResult result = TrustResult::Invalid;
        // Even a refused chain counts as evaluated, so this must hold in each case.
        ASSERT_TRUE(trust.evaluate(result));
        EXPECT_EQ(result == TrustResult::Unspecified, c.trusted) << trust.failureReason();
        if (!c.trusted) {
            EXPECT_EQ(result, TrustResult::RecoverableTrustFailure);
            EXPECT_NE(trust.failureReason().find(c.reason), std::string::npos) << trust.failureReason();
        }
    }
}

// The exact bytes must round-trip through data(). One byte too many, one too few, no bytes and the
// start of a PEM header must each give null.
TEST(TrustTest, CertificatesAreMadeOnlyFromOneWholeDERCertificate) {
    TestPKI pki;
    auto der = pki.pinnedCA().der();
    EXPECT_TRUE(Certificate::createWithData(der));
    EXPECT_EQ(Certificate::createWithData(der)->data(), der);
    auto trailing = der;
    trailing.push_back(0);
    auto truncated = std::vector<std::uint8_t>(der.begin(), der.end() - 1);
    for (const auto& bad : {std::vector<std::uint8_t>{}, trailing, truncated,
                            std::vector<std::uint8_t>{'-', '-', '-', '-', '-'}}) {
        EXPECT_FALSE(Certificate::createWithData(bad));
    }
    Trust empty({}, "phone.lumora.test");
    // Starts from a value that evaluate must overwrite, so the check for Invalid below cannot pass
    // by accident.
    TrustResult result = TrustResult::Proceed;
    EXPECT_FALSE(empty.evaluate(result));
    EXPECT_EQ(result, TrustResult::Invalid);
}

TEST(TrustTest, TheSystemsAnchorsAreLoadedOnceAndAChangedFileIsLoadedAnew) {
    TestPKI pki;
    TemporaryDirectory folder;
    ASSERT_TRUE(pki.writeSystemBundle(folder / "bundle.pem"));
    { std::ofstream empty(folder / "empty.pem"); }
    // Builds a new Trust on each call, so the answer depends only on the system anchors in force
    // at that moment.
    const auto trusted = [&] {
        Trust trust({certificateOf(pki.rogueLeaf())}, "phone.lumora.test");
        TrustResult result = TrustResult::Invalid;
        return trust.evaluate(result) && result == TrustResult::Unspecified;
    };
    ScopedSystemAnchors anchors(folder / "bundle.pem");
    X509_STORE* first = Trust::copySystemAnchors();
    X509_STORE* again = Trust::copySystemAnchors();
    // Equal pointers mean one shared store. Each call still handed out its own reference, which is
    // why both are freed at the end.
    EXPECT_EQ(first, again) << "each evaluation loaded the bundle again";
    EXPECT_TRUE(trusted());
    {
        ScopedSystemAnchors none(folder / "empty.pem");
        // An empty file has to replace the cached store, not merely add nothing to it.
        EXPECT_FALSE(trusted()) << "the anchors of the file before were kept";
    }
    // Once the inner scope has ended the bundle must be in force again.
    EXPECT_TRUE(trusted());
    X509_STORE_free(first);
    X509_STORE_free(again);
}
