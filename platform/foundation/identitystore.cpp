/*
 * Saves certificates with their private keys as PEM files, one per label, and reads them back.
 * importPKCS12 turns imported data into an Identity, addIdentity writes it under a label, and
 * identityWithLabel rebuilds it from the file, checking again that key and certificate belong
 * together. Looking up, adding and clearing first go through checkFolder, which refuses a folder
 * open to other users. The methods that touch the folder take turns on the store's m_mutex, while
 * the certificate helpers are static and use no store state.
 */
#include "platform/foundation/identitystore.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "platform/foundation/files.h"

namespace platform {

const char* const kIdentityStoreErrorDomain = "IdentityStore";

namespace {

// Builds an error in this store's own domain. Failed system calls go through posixError instead,
// so a caller should look at the domain before comparing the code with the kIdentity constants.
Error storeError(long code, const std::string& description) {
    Error e;
    e.domain = kIdentityStoreErrorDomain;
    e.code = code;
    e.userInfo["description"] = description;
    return e;
}

// Takes over the caller's reference without adding one, so the caller must not free the
// certificate afterwards. A null pointer is fine: the result tests false and X509_free ignores
// null.
std::shared_ptr<X509> adoptCertificate(X509* certificate) {
    return std::shared_ptr<X509>(certificate, X509_free);
}

std::shared_ptr<EVP_PKEY> adoptKey(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// The mask 077 picks out all group and other permission bits. Mode 0700 leaves 0 and passes; 0755
// leaves 055 and is refused, and so is a folder or file of another user, whatever its mode.
bool ownedByUserAlone(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & 077) == 0; }

} // namespace

// Creates the store on the first call and hands out the same object from then on, so its users
// also share one m_mutex.
std::shared_ptr<IdentityStore> IdentityStore::defaultStore() {
    static std::mutex mutex;
    static std::shared_ptr<IdentityStore> shared;
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared)
        shared = std::make_shared<IdentityStore>(
            (std::filesystem::path(searchPathForDirectory(SearchPathDirectory::ApplicationSupport)) / "identities")
                .string());
    return shared;
}

IdentityStore::IdentityStore(std::string folder) : m_folder(std::move(folder)) {}

// Labels are any text; file names are their hexadecimal form, so no label can name a path outside the folder.
std::string IdentityStore::pathForLabel(const std::string& label) const {
    static const char* digits = "0123456789abcdef";
    // Each byte becomes two digits, high half first: "a/b" is stored as 612f62.pem. The unsigned
    // type keeps c >> 4 within 0 to 15 for bytes above 127, where a signed char could give a
    // negative index.
    std::string name;
    for (unsigned char c : label) {
        name += digits[c >> 4];
        name += digits[c & 15];
    }
    return m_folder + "/" + name + ".pem";
}

// With create set, makes the folder if it is missing, then applies the same checks to a new and an
// existing one. mkdir makes a single level, so the parent folder must already exist.
bool IdentityStore::checkFolder(bool create, Error* error) const {
    if (create && mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(error, posixError(errno, "cannot create the identity folder " + m_folder));
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of the folder fails the S_ISDIR
    // test below even when it points to a proper folder.
    if (lstat(m_folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(error, storeError(kIdentityNotFound, "no identity folder " + m_folder));
        return fail(error, posixError(errno, "cannot read the identity folder " + m_folder));
    }
    if (!S_ISDIR(st.st_mode) || !ownedByUserAlone(st))
        return fail(error, storeError(kIdentityStoreRefused, "identity folder can be read by others: " + m_folder));
    return true;
}

std::shared_ptr<Identity> IdentityStore::identityWithLabel(const std::string& label, Error* error) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A store that was never written to has no folder yet. That is reported as a missing identity
    // with its label, so callers see one kind of "not found"; other folder errors pass through
    // unchanged.
    Error folderError;
    if (!checkFolder(false, &folderError)) {
        fail(error, folderError.code == kIdentityNotFound ? storeError(kIdentityNotFound, "no identity " + label)
                                                          : folderError);
        return nullptr;
    }
    const std::string path = pathForLabel(label);
    // O_NOFOLLOW makes the open fail on a symbolic link, which then takes the posixError branch
    // below rather than counting as not found.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(error, errno == ENOENT ? storeError(kIdentityNotFound, "no identity " + label)
                                    : posixError(errno, "cannot open the identity " + label));
        return nullptr;
    }
    struct stat st;
    const bool statted = fstat(fd, &st) == 0;
    close(fd);
    if (!statted || !S_ISREG(st.st_mode) || !ownedByUserAlone(st)) {
        fail(error, storeError(kIdentityStoreRefused, "identity file can be read by others: " + path));
        return nullptr;
    }
    auto bytes = readFile(path, error);
    if (!bytes) return nullptr;
    // The BIO reads straight from bytes without copying. bytes is declared first and therefore
    // outlives it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes->data(), int(bytes->size())), BIO_free);
    auto identity = std::make_shared<Identity>();
    identity->certificate = adoptCertificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // The first certificate is the identity's own, and those after it form the chain in file
    // order. The loop ends when no further certificate can be read.
    while (identity->certificate) {
        X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!next) break;
        identity->chain.push_back(adoptCertificate(next));
    }
    // The key follows the certificates.
    BIO_reset(bio.get());
    // After the rewind the PEM reader skips the certificate blocks until it meets a private key.
    identity->key = adoptKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // The last test compares the key with the first certificate, so a file whose parts are
    // readable but do not belong together also counts as damaged.
    if (!identity->certificate || !identity->key || X509_check_private_key(identity->certificate.get(),
                                                                           identity->key.get()) != 1) {
        fail(error, storeError(kIdentityDamaged, "identity file damaged: " + label));
        return nullptr;
    }
    return identity;
}

bool IdentityStore::addIdentity(const Identity& identity, const std::string& label, Error* error) {
    // Checked before the lock and before any file access, so a mismatched pair leaves no folder or
    // file behind.
    if (!identity.certificate || !identity.key ||
        X509_check_private_key(identity.certificate.get(), identity.key.get()) != 1)
        return fail(error, storeError(kIdentityDamaged, "not a certificate with its key: " + label));
    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates the folder on the first add.
    if (!checkFolder(true, error)) return false;
    const std::string path = pathForLabel(label);
    // Adding never replaces: to store a new identity under a used label, remove the old one first.
    if (access(path.c_str(), F_OK) == 0)
        return fail(error, storeError(kIdentityExists, "an identity is already stored as " + label));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The order matters to identityWithLabel, which takes the first certificate as the identity's
    // own and the rest as its chain. After one failed write the remaining ones are skipped.
    bool written = PEM_write_bio_X509(bio.get(), identity.certificate.get()) == 1;
    for (const auto& issuer : identity.chain) written = written && PEM_write_bio_X509(bio.get(), issuer.get()) == 1;
    // With no cipher given the key is written unencrypted, so no passphrase is needed to read it
    // back.
    written = written && PEM_write_bio_PrivateKey(bio.get(), identity.key.get(), nullptr, nullptr, 0, nullptr,
                                                  nullptr) == 1;
    if (!written) return fail(error, storeError(kIdentityDamaged, "cannot write the identity " + label));
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied into a vector while the BIO
    // is alive. Mode 0600 is required: identityWithLabel refuses a file with any group or other
    // permission bit.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return writeFileAtomically(path, std::vector<std::uint8_t>(data, data + length), 0600, error);
}

bool IdentityStore::removeIdentity(const std::string& label, Error* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removing a label that is not stored counts as success, so the call can be repeated.
    if (unlink(pathForLabel(label).c_str()) != 0 && errno != ENOENT)
        return fail(error, posixError(errno, "cannot remove the identity " + label));
    return true;
}

bool IdentityStore::removeAll(Error* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Error folderError;
    // A missing folder means there is nothing to remove and is a success; a folder that
    // checkFolder refuses is left untouched.
    if (!checkFolder(false, &folderError)) return folderError.code == kIdentityNotFound || fail(error, folderError);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec)) {
        // Files with other extensions stay, and so does the folder itself.
        if (entry.path().extension() != ".pem") continue;
        if (unlink(entry.path().c_str()) != 0 && errno != ENOENT)
            return fail(error, posixError(errno, "cannot remove " + entry.path().string()));
    }
    return true;
}

std::vector<std::string> IdentityStore::labels() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec)) {
        if (entry.path().extension() != ".pem") continue;
        const std::string hex = entry.path().stem().string();
        // Two digits make one byte, so a name of odd length cannot come from pathForLabel.
        if (hex.size() % 2) continue;
        std::string label;
        // Reverses pathForLabel: "7075" gives 0x70 and 0x75, the label "pu".
        for (std::size_t i = 0; i < hex.size(); i += 2) label += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        out.push_back(label);
    }
    // Directory order is unspecified; sorting gives callers a stable list.
    std::sort(out.begin(), out.end());
    return out;
}

std::shared_ptr<Identity> IdentityStore::importPKCS12(const std::vector<std::uint8_t>& data,
                                                      const std::string& passphrase, Error* error) {
    // d2i_PKCS12 advances the pointer it is given, hence the separate cursor.
    const unsigned char* cursor = data.data();
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &cursor, long(data.size())), PKCS12_free);
    if (!p12) {
        fail(error, storeError(kIdentityImportFailed, "not PKCS#12 data"));
        return nullptr;
    }
    // Count the bags holding keys first: PKCS12_parse keeps one key and drops any other silently.
    int keys = 0;
    if (STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get())) {
        for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
            PKCS7* safe = sk_PKCS7_value(safes, i);
            STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
            const int nid = OBJ_obj2nid(safe->type);
            // A safe is either plain or encrypted with the passphrase. One that cannot be opened
            // yields no bags and adds nothing to the count.
            if (nid == NID_pkcs7_data) bags = PKCS12_unpack_p7data(safe);
            else if (nid == NID_pkcs7_encrypted)
                bags = PKCS12_unpack_p7encdata(safe, passphrase.c_str(), int(passphrase.size()));
            if (!bags) continue;
            for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
                const int type = PKCS12_SAFEBAG_get_nid(sk_PKCS12_SAFEBAG_value(bags, j));
                // Shrouded key bags are counted by type without being decrypted. A wrong
                // passphrase can therefore still give a count of 1, and it is PKCS12_parse that
                // rejects it.
                if (type == NID_keyBag || type == NID_pkcs8ShroudedKeyBag) ++keys;
            }
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        }
        sk_PKCS7_pop_free(safes, PKCS7_free);
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    // Parsing can succeed and still be refused here, for example with two key bags, so whatever
    // was returned has to be freed. The free functions accept null for parts that were not set.
    if (PKCS12_parse(p12.get(), passphrase.c_str(), &key, &certificate, &others) != 1 || !key || !certificate ||
        keys != 1) {
        EVP_PKEY_free(key);
        X509_free(certificate);
        sk_X509_pop_free(others, X509_free);
        fail(error, storeError(kIdentityImportFailed, keys > 1 ? "PKCS#12 data holds more than one identity"
                                                               : "cannot import the PKCS#12 data"));
        return nullptr;
    }
    auto identity = std::make_shared<Identity>();
    identity->certificate = adoptCertificate(certificate);
    identity->key = adoptKey(key);
    for (int i = 0; others && i < sk_X509_num(others); ++i) {
        X509* issuer = sk_X509_value(others, i);
        // The stack holds one reference to each issuer and pop_free below drops it. The extra
        // reference taken here is the one the chain keeps.
        X509_up_ref(issuer);
        identity->chain.push_back(adoptCertificate(issuer));
    }
    sk_X509_pop_free(others, X509_free);
    return identity;
}

std::string IdentityStore::summaryOfCertificate(X509* certificate) {
    if (!certificate) return "(null)";
    X509_NAME* subject = X509_get_subject_name(certificate);
    char name[256] = {0};
    // The buffer holds at most 255 bytes of the name, and a longer one is cut. A missing or empty
    // common name falls through to the whole subject.
    if (X509_NAME_get_text_by_NID(subject, NID_commonName, name, sizeof name) > 0) return name;
    // Given no buffer, X509_NAME_oneline allocates one, which must be released with OPENSSL_free.
    char* line = X509_NAME_oneline(subject, nullptr, 0);
    std::string text = line ? line : "";
    OPENSSL_free(line);
    return text;
}

std::string IdentityStore::fingerprintOfCertificate(X509* certificate) {
    if (!certificate) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // The separator goes before every byte but the first, so 32 digest bytes give 32 * 2 + 31
        // = 95 characters.
        if (i) out += ':';
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

} // namespace platform
