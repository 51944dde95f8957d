#pragma once

// Base64 with the standard alphabet of RFC 4648 ("=" padding, no line
// breaks) into caller buffers. The one coder of the kit.

namespace orvanta::augmentations {

// Writes 4 * ceil(length / 3) characters and a NUL; returns the character
// count (the NUL not counted). dest must hold that many characters plus one.
int base64Encode(char* dest, const unsigned char* src, int length);

// Decodes length characters; returns the bytes written, 0 for an empty text,
// -1 for a text that is not strict Base64 (bytes of groups before the bad one
// may have been written). dest must hold (length / 4) * 3 bytes; nothing is
// written past the decoded length.
int base64Decode(unsigned char* dest, const char* src, int length);

} // namespace orvanta::augmentations
