#pragma once

// The streamed kinds report media that cannot be played as a data error of their link.

#include "core/augmentations/event/augmentationerrors.h"
#include "core/augmentations/media/mediaplayback.h"

#include <string>
#include <utility>

namespace orvanta::augmentations {

template <class Body> auto asDataError(const std::string& id, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const MediaDataError& error) {
        throw augmentation_data_error(id, error.what());
    }
}

} // namespace orvanta::augmentations
