/*
 * Paints a triangle in the view's top-left corner, in a colour looked up from the stored status at
 * the moment of drawing. The clear background leaves the rest of the view see-through.
 */
#include "Kit/LumoraKit/Controllers/CameraViews/lmnimbodownloadstatus.h"

using platform::ui::Color;
using platform::ui::Path;
using platform::ui::Rect;

LMNimboDownloadStatus::LMNimboDownloadStatus(Rect frame) : View(frame) {
    setBackgroundColor(Color::clear());
    setAlpha(0.8f);
}

Color LMNimboDownloadStatus::fillColorForStatus(std::int32_t status) {
    switch (status) {
    case 1:
        return Color::rgba(0.8f, 0, 0.8f, 1);
    case 2:
        return Color::rgba(0, 0.8f, 0.8f, 1);
    case 3:
        return Color::rgba(0, 0.8f, 0.4f, 1);
    // Takes 0 and everything outside 1 to 3.
    default:
        return Color::rgba(0.5f, 0.5f, 0.5f, 1);
    }
}

Path LMNimboDownloadStatus::trianglePath(const Rect& r) {
    // A right triangle whose vertical side is about the square root of 3 times its horizontal side.
    Path path;
    path.moveTo({r.minX(), r.minY()});
    path.lineTo({r.width() * 0.25f, r.minY()});
    // Taken from the width, not the height: 40 wide gives about 17.3 down.
    path.lineTo({r.minX(), r.width() / 2.31f});
    path.closeSubpath();
    return path;
}

void LMNimboDownloadStatus::drawRect(platform::ui::GraphicsContext& context, const Rect& rect) {
    context.setFillColor(fillColorForStatus(m_downloadStatus));
    context.fillPath(trianglePath(rect));
}
