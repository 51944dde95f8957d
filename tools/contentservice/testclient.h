#pragma once

// A client of the content service for tests and benchmarks: HTTPS to
// 127.0.0.1 under one of the service's own names, its certificate checked
// against the test CA, name included, as the kit checks it.

#include <httplib.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/testsupport/testpki.h"

namespace lumora::contentservice {

// `host` is the name the certificate must carry ("phone.lumora.test"); the connection goes to 127.0.0.1:port.
inline std::unique_ptr<httplib::SSLClient> verifiedClient(const std::string& host, int port, X509* ca) {
    auto client = std::make_unique<httplib::SSLClient>(host, port);
    client->set_hostname_addr_map({{host, "127.0.0.1"}});
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    client->set_ca_cert_store(store); // the client's context owns the store
    client->enable_server_certificate_verification(true);
    return client;
}

inline std::unique_ptr<httplib::SSLClient> verifiedClient(const std::string& host, int port,
                                                          const platform::testing::TestCredential& ca) {
    return verifiedClient(host, port, ca.certificate.get());
}

// The CA as DER bytes, as the daemon writes it ("NimboOpsCA.der").
inline std::unique_ptr<httplib::SSLClient> verifiedClient(const std::string& host, int port,
                                                          const std::vector<uint8_t>& caDer) {
    const unsigned char* bytes = caDer.data();
    X509* ca = d2i_X509(nullptr, &bytes, long(caDer.size()));
    auto client = verifiedClient(host, port, ca);
    X509_free(ca);
    return client;
}

} // namespace lumora::contentservice
