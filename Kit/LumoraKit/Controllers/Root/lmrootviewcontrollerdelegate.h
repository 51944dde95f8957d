#pragma once
// What the root of the kit's screens asks of the kit view controller: the end of the camera screen, the native
// views of application links and the host's customisations. Every message but the close has a neutral answer.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/graphics.h"
#include "platform/ui/view.h"

class LMRootViewController;

class LMRootViewControllerDelegate {
public:
    virtual ~LMRootViewControllerDelegate() = default;
    // The camera screen has closed and faded out.
    virtual void rootViewControllerDidClose(LMRootViewController& root) = 0;
    // The native view of an application link, or null.
    virtual std::shared_ptr<platform::ui::View> rootViewControllerApplicationViewForId(LMRootViewController& /*root*/,
                                                                                      const std::string& /*linkId*/) {
        return nullptr;
    }
    // An image replacing the kit's for an LKButton type in a control state, or null.
    virtual std::shared_ptr<platform::ui::Image> arRootViewControllerCustomImageForButtonState(std::int32_t /*type*/,
                                                                                              unsigned /*state*/) {
        return nullptr;
    }
    // A view used as the user-guide page, or null.
    virtual std::shared_ptr<platform::ui::View> arRootViewControllerCustomUserGuidePage() { return nullptr; }
    // An image shown while the camera screen loads, or null.
    virtual std::shared_ptr<platform::ui::Image> arRootViewControllerLoadingImage() { return nullptr; }
};
