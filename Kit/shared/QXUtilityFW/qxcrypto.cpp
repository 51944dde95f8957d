/*
 * Enciphers and deciphers byte vectors, text and whole files with AES-256-CBC through OpenSSL's
 * EVP calls, and computes message digests. The in-memory wrappers all end in
 * cipherOperationWithKey, and the file wrappers in cipherFileInPathToFileKey; both get their
 * cipher from makeContext with a key shaped by keyFrom. Within these two functions a failure is
 * raised as a platform exception, caught at the end and handed to QXContext, so callers see an
 * empty optional or false. Cancellation takes the same way out but is not reported. Calls share no
 * changing state here.
 */
#include "Kit/shared/QXUtilityFW/qxcrypto.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/evp.h>
#include <unistd.h>

#include "Kit/shared/QXUtilityFW/qxcodecs.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

// Both names are raised and caught inside the cipher functions below, so they reach QXContext's
// handled-exception record and not the caller.
const char* const QXEncryptionException = "Encryption Exception";
const char* const QXFileEncryptionException = "File Encryption Exception";

namespace {

// Thrown to leave a cipher run on cancellation. It is unrelated to platform::Exception, so the
// handler that reports failures does not pick it up.
struct CryptoCancelled {};

// Lets CipherContext free the OpenSSL context on every way out, including the exceptions raised
// while ciphering.
struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// A null operation counts as never cancelled, which is what the default arguments rely on.
bool cryptoCancelled(const platform::Operation* operation) { return operation && operation->isCancelled(); }

// Shapes key data of any length into the 32 bytes AES-256 needs. The array starts zeroed and at
// most 32 bytes are copied: 5 bytes are followed by 27 zeros, and of 40 bytes the last 8 are
// ignored.
std::array<std::uint8_t, 32> keyFrom(const std::uint8_t* bytes, std::size_t length) {
    std::array<std::uint8_t, 32> key{};
    std::memcpy(key.data(), bytes, std::min<std::size_t>(length, key.size()));
    return key;
}

// A context ready to cipher; status in *status when it cannot be made.
CipherContext makeContext(int kind, const std::array<std::uint8_t, 32>& key, int* status) {
    static const std::uint8_t zeroVector[16] = {};
    // Has to come before the context is set up: the encrypt flag below is a plain two-way choice,
    // so an unknown kind such as 7 would otherwise run as decryption.
    if (kind != kQXEncrypt && kind != kQXDecrypt) {
        *status = kQXCryptorParamError;
        return nullptr;
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        *status = kQXCryptorMemoryFailure;
        return nullptr;
    }
    // OpenSSL expects 1 for encryption and 0 for decryption, the reverse of kQXEncrypt (0) and
    // kQXDecrypt (1), so kind must be translated and not passed on. Padding is left at OpenSSL's
    // default, which is on; both directions depend on that.
    if (EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), zeroVector,
                          kind == kQXEncrypt ? 1 : 0) != 1) {
        *status = kQXCryptorParamError;
        return nullptr;
    }
    *status = kQXCryptorSuccess;
    return context;
}

// Writes the high half of each byte first, so the byte 0xD4 becomes "D4" and the text is twice as
// long as the digest.
std::string hexOf(const QXBytes& digest) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Sizes the buffer from the digest type, for example 20 bytes for SHA-1, then trims it to the
// count EVP_Digest reports.
QXBytes digestOf(const EVP_MD* type, const void* bytes, std::size_t length) {
    QXBytes digest(static_cast<std::size_t>(EVP_MD_get_size(type)));
    unsigned int size = 0;
    EVP_Digest(bytes, length, digest.data(), &size, type, nullptr);
    digest.resize(size);
    return digest;
}

// Measures with strlen on purpose: the text "abc", a zero character and "def" is digested as 3
// bytes, although the string holds 7.
QXBytes digestOfText(const EVP_MD* type, const std::string& text) {
    return digestOf(type, text.c_str(), std::strlen(text.c_str()));
}

QXBytes utf8Bytes(const std::string& text) { return QXBytes(text.begin(), text.end()); }

} // namespace

// Gives a text for any number, so it can be used directly when composing a failure's reason.
std::string QXCryptorStatusText(int status) {
    switch (status) {
    case kQXCryptorSuccess: return "Operation completed normally";
    case kQXCryptorParamError: return "Illegal parameter value";
    case kQXCryptorBufferTooSmall: return "Insufficent buffer provided for specified operation";
    case kQXCryptorMemoryFailure: return "Memory allocation failure";
    case kQXCryptorAlignmentError: return "Input size was not aligned properly";
    case kQXCryptorDecodeError: return "Input data did not decode or decrypt properly";
    case kQXCryptorUnimplemented: return "Function not implemented for the current algorithm";
    default: return "Unknown error -- bad";
    }
}

// The result opens the reason of most cipher failures. For an unknown kind that opening is the
// default text, and makeContext then refuses the kind.
std::string QXCipherOperationName(int operation) {
    switch (operation) {
    case kQXEncrypt: return "kCCEncrypt";
    case kQXDecrypt: return "kCCDecrypt";
    default: return "Unknown error -- bad";
    }
}

std::optional<QXBytes> cipherOperationWithKey(int kind, const QXBytes& data, const QXBytes& keyData,
                                              const platform::Operation* operation) {
    std::string name = QXCipherOperationName(kind);
    try {
        auto key = keyFrom(keyData.data(), keyData.size());
        int status = kQXCryptorSuccess;
        CipherContext context = makeContext(kind, key, &status);
        if (!context)
            QXContext::raiseNameFormat(QX_WHERE, QXEncryptionException,
                                       "%s: Failed to get cipher buffer size with error %i: %s", name.c_str(), status,
                                       QXCryptorStatusText(status).c_str());
        // EVP_CipherUpdate takes its length as an int. The margin of 32 also keeps the output
        // size, the input plus 16, within that range.
        if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 32)
            QXContext::raiseNameFormat(QX_WHERE, QXEncryptionException,
                                       "%s: Failed to cipher data of length %zu, bytes encrypted %i, error %i: %s",
                                       name.c_str(), data.size(), 0, kQXCryptorParamError,
                                       QXCryptorStatusText(kQXCryptorParamError).c_str());
        // Ciphertext is a whole number of 16-byte blocks, so 15 or 17 bytes are refused here with
        // an alignment status. Empty input passes this test and fails in the final step, since
        // there is no padding block to remove.
        if (kind == kQXDecrypt && data.size() % 16 != 0)
            QXContext::raiseNameFormat(QX_WHERE, QXEncryptionException,
                                       "%s: Failed to cipher data of length %i, bytes encrypted %i, error %i: %s",
                                       name.c_str(), static_cast<int>(data.size()), 0, kQXCryptorAlignmentError,
                                       QXCryptorStatusText(kQXCryptorAlignmentError).c_str());
        // Padding adds 1 to 16 bytes, so one extra block is enough in either direction.
        QXBytes output(data.size() + 16);
        int produced = 0;
        int last = 0;
        // The final step writes right behind what the update produced, so it must run second,
        // which && guarantees. Enciphering 43 bytes gives 32 and then 16, together 48. Deciphering
        // those 48 gives 32, as the last block is held back until its padding can be checked, and
        // then 11, together 43.
        bool ok = EVP_CipherUpdate(context.get(), output.data(), &produced, data.data(),
                                   static_cast<int>(data.size())) == 1 &&
                  EVP_CipherFinal_ex(context.get(), output.data() + produced, &last) == 1;
        if (!ok) {
            // When deciphering, this is mostly the final step rejecting the padding, as happens
            // with a wrong key, hence the decode status.
            int failure = kind == kQXDecrypt ? kQXCryptorDecodeError : kQXCryptorParamError;
            QXContext::raiseNameFormat(QX_WHERE, QXEncryptionException,
                                       "%s: Failed to cipher data of length %i, bytes encrypted %i, error %i: %s",
                                       name.c_str(), static_cast<int>(data.size()), produced, failure,
                                       QXCryptorStatusText(failure).c_str());
        }
        // The single cancellation check of an in-memory run; the finished output is dropped.
        if (cryptoCancelled(operation))
            throw CryptoCancelled{};
        // Cuts off the spare room, which would otherwise be returned as trailing bytes.
        output.resize(static_cast<std::size_t>(produced + last));
        return output;
    } catch (const CryptoCancelled&) {
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    return std::nullopt;
}

// The passphrase's bytes are used directly as key data, so the padding and cutting in keyFrom
// apply to them: passphrases that agree in their first 32 bytes give the same key.
std::optional<QXBytes> cipherOperationWithPassphrase(int kind, const QXBytes& data, const std::string& passphrase,
                                                     const platform::Operation* operation) {
    return cipherOperationWithKey(kind, data, utf8Bytes(passphrase), operation);
}

std::optional<QXBytes> encryptWithPassphrase(const QXBytes& data, const std::string& passphrase,
                                             const platform::Operation* operation) {
    return cipherOperationWithPassphrase(kQXEncrypt, data, passphrase, operation);
}
std::optional<QXBytes> decryptWithPassphrase(const QXBytes& data, const std::string& passphrase,
                                             const platform::Operation* operation) {
    return cipherOperationWithPassphrase(kQXDecrypt, data, passphrase, operation);
}
std::optional<QXBytes> encryptWithKey(const QXBytes& data, const QXBytes& key, const platform::Operation* operation) {
    return cipherOperationWithKey(kQXEncrypt, data, key, operation);
}
std::optional<QXBytes> decryptWithKey(const QXBytes& data, const QXBytes& key, const platform::Operation* operation) {
    return cipherOperationWithKey(kQXDecrypt, data, key, operation);
}

// Ciphers first and encodes second. Cancellation is looked at again after each step, so a cancel
// that arrives during the encoding still gives nothing, even though the text is ready.
std::optional<std::string> encryptWithKey(const std::string& text, const QXBytes& key,
                                          const platform::Operation* operation) {
    auto ciphered = cipherOperationWithKey(kQXEncrypt, utf8Bytes(text), key, operation);
    if (!ciphered || cryptoCancelled(operation))
        return std::nullopt;
    auto encoded = base64EncodedString(*ciphered, operation);
    if (!encoded || cryptoCancelled(operation))
        return std::nullopt;
    return encoded;
}

// Runs the steps of the text encryption in reverse; text that does not decode as Base64 ends here
// before any deciphering.
std::optional<std::string> decryptWithKey(const std::string& base64, const QXBytes& key,
                                          const platform::Operation* operation) {
    auto decoded = dataWithBase64EncodedString(base64, operation);
    if (!decoded || cryptoCancelled(operation))
        return std::nullopt;
    auto plain = cipherOperationWithKey(kQXDecrypt, *decoded, key, operation);
    if (!plain || cryptoCancelled(operation))
        return std::nullopt;
    // The bytes are taken over unchanged, with no check that they form UTF-8.
    return std::string(plain->begin(), plain->end());
}

std::optional<std::string> encryptWithPassphrase(const std::string& text, const std::string& passphrase,
                                                 const platform::Operation* operation) {
    return encryptWithKey(text, utf8Bytes(passphrase), operation);
}

std::optional<std::string> decryptWithPassphrase(const std::string& base64, const std::string& passphrase,
                                                 const platform::Operation* operation) {
    return decryptWithKey(base64, utf8Bytes(passphrase), operation);
}

// Streams source through the cipher into destination. The steps are ordered so that the key length
// and the kind are settled before either file is opened, and the result turns true only after the
// output has been closed successfully.
bool cipherFileInPathToFileKey(int kind, const std::string& source, const std::string& destination,
                               const std::string& key, platform::Error*, const platform::Operation* operation) {
    std::string name = QXCipherOperationName(kind);
    bool result = false;
    // Declared outside the try block so the cleanup after the handlers can reach them; null means
    // there is nothing to close.
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    try {
        if (key.size() > 131)
            QXContext::raiseNameFormat(QX_WHERE, QXFileEncryptionException, "%s: key text of %zu bytes is too long",
                                       name.c_str(), key.size());
        int status = kQXCryptorSuccess;
        CipherContext context = makeContext(kind, keyFrom(reinterpret_cast<const std::uint8_t*>(key.data()),
                                                          key.size()),
                                            &status);
        if (!context)
            QXContext::raiseNameFormat(QX_WHERE, QXFileEncryptionException,
                                       "%s: Failed to cipher data of length %i, bytes ciphered %i, error %i: %s",
                                       name.c_str(), 0, 0, status, QXCryptorStatusText(status).c_str());
        input = std::fopen(source.c_str(), "rb");
        if (!input)
            QXContext::raiseNameFormat(QX_WHERE, QXFileEncryptionException, "Failure to read from stream %s",
                                       source.c_str());
        output = std::fopen(destination.c_str(), "wb");
        if (!output)
            QXContext::raiseNameFormat(QX_WHERE, QXFileEncryptionException, "Failure to open %s",
                                       destination.c_str());
        std::vector<std::uint8_t> in(4096);
        // One block larger than the input buffer, because an update can also release bytes held
        // back from the previous chunk.
        std::vector<std::uint8_t> out(4096 + 16);
        // Writes count bytes from out and raises on a short write, such as on a full disk. A count
        // of 0 is normal: deciphering a 16-byte file produces nothing until the final step.
        auto write = [&](int count) {
            std::size_t written = count ? std::fwrite(out.data(), 1, static_cast<std::size_t>(count), output) : 0;
            if (written != static_cast<std::size_t>(count))
                QXContext::raiseNameFormat(QX_WHERE, QXFileEncryptionException, "Wrote %i bytes, not %i, to %s",
                                           static_cast<int>(written), count, destination.c_str());
        };
        for (;;) {
            // Checked before every read, so a cancel takes effect between chunks. After the read
            // that finds the end there is no further check, and the run completes.
            if (cryptoCancelled(operation))
                throw CryptoCancelled{};
            std::size_t got = std::fread(in.data(), 1, in.size(), input);
            // fread returns 0 both at the end and on an error; ferror tells them apart, so a
            // broken read is not taken for a complete file.
            if (got == 0) {
                if (std::ferror(input))
                    QXContext::raiseNameFormat(QX_WHERE, QXFileEncryptionException, "Failure to read from stream %s",
                                               source.c_str());
                break;
            }
            int produced = 0;
            if (EVP_CipherUpdate(context.get(), out.data(), &produced, in.data(), static_cast<int>(got)) != 1)
                QXContext::raiseNameFormat(QX_WHERE, QXFileEncryptionException,
                                           "%s: Failed to cipher data of length %i, bytes ciphered %i, error %i: %s",
                                           name.c_str(), static_cast<int>(got), produced, kQXCryptorParamError,
                                           QXCryptorStatusText(kQXCryptorParamError).c_str());
            write(produced);
        }
        int last = 0;
        // Enciphering emits the padding block here, so even an empty source gives 16 bytes.
        // Deciphering checks and strips the padding, so a wrong key or a cut-off file shows up
        // only now, after earlier chunks have been written.
        if (EVP_CipherFinal_ex(context.get(), out.data(), &last) != 1) {
            int failure = kind == kQXDecrypt ? kQXCryptorDecodeError : kQXCryptorParamError;
            QXContext::raiseNameFormat(QX_WHERE, QXFileEncryptionException,
                                       "%s: Failed to cipher data of length %i, bytes ciphered %i, error %i: %s",
                                       name.c_str(), static_cast<int>(out.size()), last, failure,
                                       QXCryptorStatusText(failure).c_str());
        }
        write(last);
        // The handle is cleared before closing because a stream may not be used again after
        // fclose, even a failed one; the cleanup below would otherwise close it twice. The result
        // matters since buffered bytes may reach the disk only at this point.
        std::FILE* closing = output;
        output = nullptr;
        if (std::fclose(closing) != 0)
            QXContext::raiseNameFormat(QX_WHERE, QXFileEncryptionException, "Failure to write to %s",
                                       destination.c_str());
        result = true;
    } catch (const CryptoCancelled&) {
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    // Reached on success, failure and cancellation alike. After success only the input is still
    // open.
    if (input)
        std::fclose(input);
    if (output)
        std::fclose(output);
    // Runs after the output is closed and removes partial results, so a destination left behind by
    // this function is a complete one.
    if (!result)
        ::unlink(destination.c_str());
    return result;
}

bool encryptFileToFileKey(const std::string& source, const std::string& destination, const std::string& key,
                          platform::Error* error, const platform::Operation* operation) {
    return cipherFileInPathToFileKey(kQXEncrypt, source, destination, key, error, operation);
}

bool decryptFileToFileKey(const std::string& source, const std::string& destination, const std::string& key,
                          platform::Error* error, const platform::Operation* operation) {
    return cipherFileInPathToFileKey(kQXDecrypt, source, destination, key, error, operation);
}

// The byte overloads digest the whole vector, zeros included, and return raw bytes: 20 for SHA-1.
QXBytes md5(const QXBytes& data) { return digestOf(EVP_md5(), data.data(), data.size()); }
QXBytes sha1(const QXBytes& data) { return digestOf(EVP_sha1(), data.data(), data.size()); }
QXBytes sha224(const QXBytes& data) { return digestOf(EVP_sha224(), data.data(), data.size()); }
QXBytes sha256(const QXBytes& data) { return digestOf(EVP_sha256(), data.data(), data.size()); }
QXBytes sha384(const QXBytes& data) { return digestOf(EVP_sha384(), data.data(), data.size()); }
QXBytes sha512(const QXBytes& data) { return digestOf(EVP_sha512(), data.data(), data.size()); }
// The text overloads return hexadecimal, 40 characters for SHA-1, and go through digestOfText, so
// they can differ from the byte overloads when the text contains a zero character.
std::string md5(const std::string& text) { return hexOf(digestOfText(EVP_md5(), text)); }
std::string sha1(const std::string& text) { return hexOf(digestOfText(EVP_sha1(), text)); }
std::string sha224(const std::string& text) { return hexOf(digestOfText(EVP_sha224(), text)); }
std::string sha256(const std::string& text) { return hexOf(digestOfText(EVP_sha256(), text)); }
std::string sha384(const std::string& text) { return hexOf(digestOfText(EVP_sha384(), text)); }
std::string sha512(const std::string& text) { return hexOf(digestOfText(EVP_sha512(), text)); }
