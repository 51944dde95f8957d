/*
 * Builds and updates one grid cell, whose picture and download mark follow from the nimbo and the
 * network state. setNimbo has to run before setNetworkStatus: the first stores the nimbo and puts
 * the colour picture in place, the second looks up the download state by that nimbo's uuid and may
 * swap in a grey copy. Both take the picture from shownThumbnail, so the placeholder rule is the
 * same for both. setNetworkStatus does not bring the colour back itself; a cell that went grey
 * needs setNimbo again.
 */
#include "Kit/LumoraKit/Controllers/Content/lmnimbogridviewcell.h"

#include "Kit/LumoraKit/Controllers/CameraViews/lmnimbodownloadstatus.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackercontentstores.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "platform/ui/graphics.h"

using platform::ui::Image;
using platform::ui::ImageContext;
using platform::ui::Rect;

LMNimboGridViewCell::LMNimboGridViewCell(Rect frame) : LMGridViewCell(frame) {
    imageView()->setContentMode(platform::ui::ContentMode::ScaleAspectFill);
    m_moveButton = LKTextIconButton::buttonWithType(11);
    Rect moveFrame = deleteButton()->frame();
    // A delete button at y 10 with a height of 30 puts this one at y 60: 10 + 30 + 20.
    moveFrame.origin.y += moveFrame.height() + 20;
    m_moveButton->setFrame(moveFrame);
    platform::ui::EdgeInsets insets = m_moveButton->contentEdgeInsets();
    insets.top = 5;
    m_moveButton->setContentEdgeInsets(insets);
    m_moveButton->setHidden(true);
    m_moveButton->addTarget(platform::ui::ControlEventTouchUpInside, [this](platform::ui::Control&) { moveButtonPressed(); });
    contentView()->addSubview(m_moveButton);
    m_nimboDownloadStatus = std::make_shared<LMNimboDownloadStatus>(Rect{0, 0, frame.width(), frame.height()});
}

std::shared_ptr<Image> LMNimboGridViewCell::placeholderImage() {
    return LMResourceManager::imageNamed("nimbo_placeholder");
}

std::shared_ptr<Image> LMNimboGridViewCell::shownThumbnail() const {
    auto thumbnail = m_nimbo ? m_nimbo->thumbnail() : nullptr;
    return thumbnail ? thumbnail : placeholderImage();
}

void LMNimboGridViewCell::setNimbo(std::shared_ptr<LKNimbo> nimbo) {
    m_nimbo = std::move(nimbo);
    imageView()->setImage(shownThumbnail());
    setName(m_nimbo && m_nimbo->name ? *m_nimbo->name : std::string());
}

void LMNimboGridViewCell::setNetworkStatus(std::int32_t status) {
    m_networkStatus = status;
    std::int32_t downloadStatus = 0;
    auto manager = dataManager.lock();
    if (!manager)
        manager = LKDataManager::sharedDataManager();
    if (auto tracker = manager ? manager->tracker() : nullptr; tracker && m_nimbo && m_nimbo->uuid)
        downloadStatus = tracker->getDownloadStatus(*m_nimbo->uuid);
    m_nimboDownloadStatus->setDownloadStatus(downloadStatus);
    // Offline, only a mark at 3 keeps its state and the colour picture; any other is set to 0 and
    // the picture turns grey. Online, a 0 is raised to 1 and other values stay, so a mark at 2
    // becomes 0 offline and stays 2 online.
    if (status == 0 || status == 4) {
        if (m_nimboDownloadStatus->downloadStatus() != 3) {
            m_nimboDownloadStatus->setDownloadStatus(0);
            imageView()->setImage(convertImageToGrayScale(shownThumbnail()));
        }
    } else if (m_nimboDownloadStatus->downloadStatus() == 0) {
        m_nimboDownloadStatus->setDownloadStatus(1);
    }
    m_nimboDownloadStatus->setNeedsDisplay();
}

void LMNimboGridViewCell::setDisplayNimboStatus(bool display) {
    m_displayNimboStatus = display;
    contentView()->addSubview(m_nimboDownloadStatus);
}

void LMNimboGridViewCell::setEditMode(bool on) {
    LMGridViewCell::setEditMode(on);
    m_moveButton->setHidden(!on);
}

void LMNimboGridViewCell::moveButtonPressed() {
    // The base class holds the delegate under its own type. One that is gone, or that does not
    // implement the nimbo cell's interface, makes the press do nothing.
    if (auto d = std::dynamic_pointer_cast<LMNimboGridViewCellDelegate>(delegate.lock()))
        d->moveButtonPressedInGridViewCell(*this);
}

std::shared_ptr<Image> LMNimboGridViewCell::convertImageToGrayScale(const std::shared_ptr<Image>& image) {
    if (!image)
        return nullptr;
    const platform::ui::Size size = image->size();
    ImageContext context(size, true, image->scale(), Image::Format::Gray);
    context.context().drawImage(*image, {0, 0, size.width, size.height});
    return context.image();
}
