#pragma once

// AES-256-CBC with a zero initialisation vector and PKCS#7 padding, and message digests.
//
// The zero vector makes equal plaintexts encipher alike; it is kept only because the messaging wire format
// depends on it. New uses should pick a cipher with a random vector.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/operationqueue.h"

extern const char* const QXEncryptionException;     // "Encryption Exception"
extern const char* const QXFileEncryptionException; // "File Encryption Exception"

enum QXCipherOperation { kQXEncrypt = 0, kQXDecrypt = 1 };

// Status codes of the cipher calls and their texts.
enum QXCryptorStatus {
    kQXCryptorSuccess = 0,
    kQXCryptorParamError = -4300,
    kQXCryptorBufferTooSmall = -4301,
    kQXCryptorMemoryFailure = -4302,
    kQXCryptorAlignmentError = -4303,
    kQXCryptorDecodeError = -4304,
    kQXCryptorUnimplemented = -4305,
};
std::string QXCryptorStatusText(int status);
std::string QXCipherOperationName(int operation);

using QXBytes = std::vector<std::uint8_t>;

// The key is the first 32 bytes of keyData, zero-padded. Nothing on failure (bad padding, a length not a whole
// number of blocks) or when operation is cancelled once the input has been ciphered.
std::optional<QXBytes> cipherOperationWithKey(int kind, const QXBytes& data, const QXBytes& keyData,
                                              const platform::Operation* operation = nullptr);
std::optional<QXBytes> cipherOperationWithPassphrase(int kind, const QXBytes& data, const std::string& passphrase,
                                                     const platform::Operation* operation = nullptr);
std::optional<QXBytes> encryptWithPassphrase(const QXBytes& data, const std::string& passphrase,
                                             const platform::Operation* operation = nullptr);
std::optional<QXBytes> decryptWithPassphrase(const QXBytes& data, const std::string& passphrase,
                                             const platform::Operation* operation = nullptr);
std::optional<QXBytes> encryptWithKey(const QXBytes& data, const QXBytes& key,
                                      const platform::Operation* operation = nullptr);
std::optional<QXBytes> decryptWithKey(const QXBytes& data, const QXBytes& key,
                                      const platform::Operation* operation = nullptr);

// Text forms: the UTF-8 text enciphered as Base64, and back.
std::optional<std::string> encryptWithPassphrase(const std::string& text, const std::string& passphrase,
                                                 const platform::Operation* operation = nullptr);
std::optional<std::string> decryptWithPassphrase(const std::string& base64, const std::string& passphrase,
                                                 const platform::Operation* operation = nullptr);
std::optional<std::string> encryptWithKey(const std::string& text, const QXBytes& key,
                                          const platform::Operation* operation = nullptr);
std::optional<std::string> decryptWithKey(const std::string& base64, const QXBytes& key,
                                          const platform::Operation* operation = nullptr);

// Files in chunks of 4,096 bytes; the key is the first 32 bytes of the key text (longer than 131 bytes is
// refused). A failed or cancelled run answers false and deletes the destination. The error is never written.
bool cipherFileInPathToFileKey(int kind, const std::string& source, const std::string& destination,
                               const std::string& key, platform::Error* error = nullptr,
                               const platform::Operation* operation = nullptr);
bool encryptFileToFileKey(const std::string& source, const std::string& destination, const std::string& key,
                          platform::Error* error = nullptr, const platform::Operation* operation = nullptr);
bool decryptFileToFileKey(const std::string& source, const std::string& destination, const std::string& key,
                          platform::Error* error = nullptr, const platform::Operation* operation = nullptr);

// Raw digests of data.
QXBytes md5(const QXBytes& data);
QXBytes sha1(const QXBytes& data);
QXBytes sha224(const QXBytes& data);
QXBytes sha256(const QXBytes& data);
QXBytes sha384(const QXBytes& data);
QXBytes sha512(const QXBytes& data);
// Upper-case hexadecimal digests of text up to its first zero character.
std::string md5(const std::string& text);
std::string sha1(const std::string& text);
std::string sha224(const std::string& text);
std::string sha256(const std::string& text);
std::string sha384(const std::string& text);
std::string sha512(const std::string& text);
