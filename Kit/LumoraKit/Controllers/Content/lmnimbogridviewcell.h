#pragma once
// The grid cell of one nimbo (explore, channel page, profile): its thumbnail and name, a corner mark with the
// download state of its augmentation data, a grey thumbnail while offline when that data is not all on the phone,
// and a "Move" button under the delete button in edit mode.

#include <cstdint>
#include <memory>
#include <string>

#include "Kit/LumoraKit/Controls/lmgridview.h"

class LKDataManager;
class LKNimbo;
class LMNimboDownloadStatus;
class LMNimboGridViewCell;

class LMNimboGridViewCellDelegate : public LMGridViewCellDelegate {
public:
    virtual void moveButtonPressedInGridViewCell(LMNimboGridViewCell&) {}
};

class LMNimboGridViewCell : public LMGridViewCell {
public:
    explicit LMNimboGridViewCell(platform::ui::Rect frame);
    static std::string cellID() { return "LMNimboGridViewCell"; }

    const std::shared_ptr<LKNimbo>& nimbo() const { return m_nimbo; }
    // Shows the nimbo's thumbnail in colour (the placeholder picture when it has none that decodes) and its name.
    void setNimbo(std::shared_ptr<LKNimbo> nimbo);

    // 0 not reachable, 1 cellular, 2 Wi-Fi; 4 counts as 0. Reads the tracker's download status of the nimbo (set
    // the nimbo first); offline without all the data on the phone the thumbnail turns grey.
    std::int32_t networkStatus() const { return m_networkStatus; }
    void setNetworkStatus(std::int32_t status);

    bool displayNimboStatus() const { return m_displayNimboStatus; }
    void setDisplayNimboStatus(bool display);

    void setEditMode(bool on) override;
    void moveButtonPressed();

    // Whose tracker answers the download status; the shared data manager when none is set.
    std::weak_ptr<LKDataManager> dataManager;

    const std::shared_ptr<LKTextIconButton>& moveButton() const { return m_moveButton; }
    const std::shared_ptr<LMNimboDownloadStatus>& nimboDownloadStatus() const { return m_nimboDownloadStatus; }

    // The image drawn into an 8-bit grey context without alpha, of the image's size; null for null.
    static std::shared_ptr<platform::ui::Image> convertImageToGrayScale(const std::shared_ptr<platform::ui::Image>& image);
    // What a nimbo without a usable thumbnail shows.
    static std::shared_ptr<platform::ui::Image> placeholderImage();

private:
    std::shared_ptr<platform::ui::Image> shownThumbnail() const;

    std::shared_ptr<LKNimbo> m_nimbo;
    std::int32_t m_networkStatus = 0;
    bool m_displayNimboStatus = false;
    std::shared_ptr<LKTextIconButton> m_moveButton;
    std::shared_ptr<LMNimboDownloadStatus> m_nimboDownloadStatus;
};
