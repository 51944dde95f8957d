#pragma once

// The content signature check: DSA with SHA-1 over the 32-character lowercase
// hexadecimal MD5 text of the data, the signature being the DER-encoded DSA
// signature value. The public key is a setting: the build's default (the
// LUMORA_CONTENT_VERIFICATION_KEY option) unless replaced, once, before any
// store is built (tests install a key they make).

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::lumora {

// The PEM text of the public key used from now on.
void setContentVerificationKey(const std::string& pem);
std::string contentVerificationKey();

// MD5 of the bytes as 32 lowercase hexadecimal digits; "" for a null pointer.
std::string md5Hex(const uint8_t* data, int length);

// The decoded bytes, or an empty vector for text that is not strict Base64.
std::vector<uint8_t> base64DecodeString(const std::string& text);

// True for a valid signature of the data under the key; false for a wrong
// one, for an empty signature (also over empty data) and for a key that does
// not parse (logged, code 40009). A signature the library cannot parse throws
// std::runtime_error "Error while verifying signature" after logging "Caught
// SSL error: " (code 40009). A null pointer with a non-zero length throws
// std::invalid_argument.
bool verifyDataSignature(const uint8_t* data, int dataLength, const uint8_t* signature, int signatureLength);

} // namespace orvanta::lumora
