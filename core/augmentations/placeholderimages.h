#pragma once

// The loading placeholder's two built-in pictures: PNG files as plain Base64 text.

namespace orvanta::augmentations {

extern const char* const kPlaceholderImage0; // the disc, 196 x 197
extern const unsigned kPlaceholderImage0Length;
extern const char* const kPlaceholderImage1; // the ring, 295 x 295
extern const unsigned kPlaceholderImage1Length;

} // namespace orvanta::augmentations
