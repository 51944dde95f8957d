#pragma once

// The photo album: a folder of PNG files. By default the user's pictures folder (XDG's, else ~/Pictures); a host or
// a test installs another album (platform::SharedProvider<PhotoAlbum>) or points this one elsewhere. A saved
// picture is never written over another: each gets a new name, and it appears whole or not at all.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace platform::ui {

class Image;

extern const char* const kPhotoAlbumErrorDomain; // "PhotoAlbumErrorDomain"

class PhotoAlbum {
public:
    virtual ~PhotoAlbum() = default;

    // The folder pictures go to (made when missing).
    virtual std::string folder() const;
    void setFolder(std::string folder) { m_folder = std::move(folder); }

    // Saves the picture as a PNG in the folder, in its display orientation. completion runs later on the calling
    // thread's run loop with the saved file's path, or with the error.
    virtual void saveImage(
        std::shared_ptr<const Image> image,
        std::function<void(const std::optional<std::string>& path, const std::optional<Error>& error)> completion);

    // The same work done now: the saved file's path, or none with *error set.
    std::optional<std::string> writeImage(const Image& image, Error* error) const;

private:
    std::string m_folder;
};

} // namespace platform::ui
