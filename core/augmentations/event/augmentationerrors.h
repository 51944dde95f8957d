#pragma once

// What augmentations throw. A data error is permanent; after a recoverable
// one the augmentation goes on; after an unrecoverable one it is not used
// again.

#include <stdexcept>
#include <string>

namespace orvanta::augmentations {

class augmentation_error : public std::runtime_error {
public:
    augmentation_error(const std::string& augmentationId, const std::string& message)
        : std::runtime_error(message), m_augmentationId(augmentationId) {}
    const std::string m_augmentationId;
};

class augmentation_data_error : public augmentation_error {
public:
    using augmentation_error::augmentation_error;
};

class augmentation_recoverable_error : public augmentation_error {
public:
    using augmentation_error::augmentation_error;
};

class augmentation_unrecoverable_error : public augmentation_error {
public:
    using augmentation_error::augmentation_error;
};

} // namespace orvanta::augmentations
