/*
 * Saves a picture as a PNG file in the user's pictures folder or a folder set on the album. The
 * image is encoded first, then written and flushed under a temporary name, and only then given its
 * final name, so a file with a final name is complete. saveImage does this work within the call
 * and queues only the report on the current run loop. Failures travel as an Error with a code from
 * the album's own domain or a POSIX one.
 */
#include "platform/ui/photoalbum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <glib.h>

#include "platform/foundation/runloop.h"
#include "platform/ui/graphics.h"

namespace platform::ui {

const char* const kPhotoAlbumErrorDomain = "PhotoAlbumErrorDomain";

namespace {

Error albumError(long code, const std::string& what) {
    Error e{kPhotoAlbumErrorDomain, code};
    e.userInfo["description"] = what;
    return e;
}

// write may take fewer bytes than offered: if 4 of 10 are taken, the next call starts at offset 4
// with 6 left. An interrupted call is simply repeated.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since no progress would mean looping forever.
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

std::string PhotoAlbum::folder() const {
    if (!m_folder.empty())
        return m_folder;
    // GLib returns null when no pictures directory is configured, hence the fallback below.
    if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES))
        return pictures;
    return std::string(g_get_home_dir()) + "/Pictures";
}

std::optional<std::string> PhotoAlbum::writeImage(const Image& image, Error* error) const {
    // The picture as it is seen: pixels turned upright.
    std::vector<std::uint8_t> png;
    if (image.orientation() == ImageOrientation::Up) {
        png = image.pngRepresentation();
    } else {
        ImageContext context(image.size(), false, image.scale());
        context.context().drawImage(image, {0, 0, image.size().width, image.size().height});
        png = context.image()->pngRepresentation();
    }
    // Checked before the folder is made, so a picture that cannot be encoded leaves nothing on
    // disk.
    if (png.empty()) {
        fail(error, albumError(1, "The picture has no pixels to save"));
        return std::nullopt;
    }
    const std::string dir = folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        fail(error, albumError(2, "Cannot make the album folder " + dir + ": " + ec.message()));
        return std::nullopt;
    }
    // Written whole under a temporary name, then linked to a name no other picture has: a name in use makes the
    // link fail rather than replace that picture.
    std::string temp = dir + "/.lumora-album-XXXXXX";
    // mkstemp replaces the X's in temp itself, which later calls rely on. The file is in the album
    // folder because a hard link cannot cross file systems. It starts readable by its owner only,
    // so its mode is widened before it is named.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        fail(error, posixError(errno, "Cannot write into the album folder " + dir));
        return std::nullopt;
    }
    const bool written = writeAll(fd, png) && ::fsync(fd) == 0;
    // Saved at once, since close and unlink may overwrite errno.
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        fail(error, posixError(writeErrno, "Cannot write the picture into " + dir));
        return std::nullopt;
    }
    ::chmod(temp.c_str(), 0644);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // The stamp is only exact to the second, so pictures saved within the same second collide. The
    // first name has no suffix, the next ones end in "-2", "-3" and so on.
    for (int n = 1; n < 100000; ++n) {
        const std::string path = dir + "/Lumora-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".png";
        // link adds a second name to the same file; removing the temporary one then leaves just
        // the final name.
        if (::link(temp.c_str(), path.c_str()) == 0) {
            ::unlink(temp.c_str());
            return path;
        }
        // Only a taken name is worth another try; any other error ends the save.
        if (errno != EEXIST) {
            const int linkErrno = errno;
            ::unlink(temp.c_str());
            fail(error, posixError(linkErrno, "Cannot name the picture in " + dir));
            return std::nullopt;
        }
    }
    ::unlink(temp.c_str());
    fail(error, albumError(3, "No free name for the picture in " + dir));
    return std::nullopt;
}

void PhotoAlbum::saveImage(
    std::shared_ptr<const Image> image,
    std::function<void(const std::optional<std::string>&, const std::optional<Error>&)> completion) {
    std::optional<std::string> path;
    std::optional<Error> error;
    if (!image) {
        error = albumError(1, "There is no picture to save");
    } else {
        Error e;
        // The error is meaningful only when no path comes back, so it is copied only then.
        path = writeImage(*image, &e);
        if (!path)
            error = e;
    }
    // The platform reports back later, never from inside the call.
    RunLoop::current()->perform(
        [completion = std::move(completion), path, error] {
            if (completion)
                completion(path, error);
        },
        false);
}

} // namespace platform::ui
