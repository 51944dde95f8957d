#pragma once

// The corner triangle on a nimbo's grid cell that tells how much of its augmentation data is on the phone.

#include <cstdint>

#include "platform/ui/view.h"

class LMNimboDownloadStatus : public platform::ui::View {
public:
    explicit LMNimboDownloadStatus(platform::ui::Rect frame = {});

    // The tracker's download status: 0 no such nimbo (or no data can come), 1 and 2 partly there, 3 all there.
    // Setting it does not redraw; the owner asks for that.
    std::int32_t downloadStatus() const { return m_downloadStatus; }
    void setDownloadStatus(std::int32_t status) { m_downloadStatus = status; }

    static platform::ui::Color fillColorForStatus(std::int32_t status);
    // The triangle in the top-left corner of rect.
    static platform::ui::Path trianglePath(const platform::ui::Rect& rect);
    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;

private:
    std::int32_t m_downloadStatus = 0;
};
