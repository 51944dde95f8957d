/*
 * Keeps one decoded image together with the bytes it came from, so repeated reads cost a
 * comparison instead of a decode. Reading fills the cache, while setting an image fills it
 * directly.
 */
#include "Kit/shared/LMTracker/Models/lkthumbnail.h"

#include "Kit/shared/QXUtilityFW/qxcontext.h"

std::shared_ptr<platform::ui::Image> LKThumbnailCache::image(const std::optional<std::vector<std::uint8_t>>& data,
                                                             Policy policy, const std::string& owner) {
    if (policy == Policy::HoldFirstImage && m_image)
        return m_image;
    // Also answers for a remembered failure or absent data: m_image is then null and is returned
    // without another decode or log line.
    if (m_decoded && m_source == data)
        return m_image;
    m_image = nullptr;
    m_source = data;
    m_decoded = true;
    if (!data)
        return nullptr;
    std::string error;
    m_image = platform::ui::Image::imageWithData(*data, &error, kMaxThumbnailPixels);
    if (!m_image)
        QXLog(1, "%s: thumbnail of %zu bytes not decoded: %s", owner.c_str(), data->size(), error.c_str());
    else if (policy == Policy::HoldFirstImage)
        m_source.reset(); // the image stays whatever the bytes become: nothing to compare with
    return m_image;
}

void LKThumbnailCache::hold(std::shared_ptr<platform::ui::Image> image, std::optional<std::vector<std::uint8_t>> source) {
    m_image = std::move(image);
    m_source = std::move(source);
    m_decoded = true;
}

void LKThumbnailCache::replaceImageAndData(std::shared_ptr<platform::ui::Image> image,
                                           std::optional<std::vector<std::uint8_t>>& data) {
    // Compares pointers, not pixels. Null always goes on, so it clears the data.
    if (image && image == m_image)
        return;
    std::optional<std::vector<std::uint8_t>> png;
    if (image) {
        auto bytes = image->pngRepresentation();
        if (!bytes.empty())
            png = std::move(bytes);
    }
    // Data and cache get equal bytes, so the next read returns this very image without decoding
    // it.
    data = png;
    hold(std::move(image), std::move(png));
}
