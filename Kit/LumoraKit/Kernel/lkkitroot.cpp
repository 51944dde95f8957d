/*
 * Joins the kit view controller and the controller of its screens in both directions. Commands and
 * frame requests go down to the wrapped controller, while its delegate calls come back up through
 * a weak pointer to the kit and yield null or nothing once the kit is gone. The default maker
 * builds the wrapper in two steps, construction and then attach, and hands it out as the abstract
 * type. A lookup function gets the concrete controller back from that type.
 */
#include "Kit/LumoraKit/Controllers/Root/lmrootviewcontroller.h"
#include "Kit/LumoraKit/Kernel/lkviewcontroller-private.h"

namespace {

// LMRootViewController under the kit view controller: the root holds its delegate weakly, so this object (held by
// the kit view controller) is that delegate and passes the root's questions on.
class KitRoot : public LKKitRoot,
                public LMRootViewControllerDelegate,
                public std::enable_shared_from_this<KitRoot> {
public:
    // The kit has to be owned by a shared_ptr already, or shared_from_this throws. It is stored
    // weakly because the kit owns this object, and a strong pointer back would keep both alive for
    // good.
    explicit KitRoot(LKViewControllerPrivate& kit)
        : m_kit(std::static_pointer_cast<LKViewControllerPrivate>(kit.shared_from_this())),
          m_root(std::make_shared<LMRootViewController>()) {}

    // Kept apart from the constructor because shared_from_this works only once make_shared has
    // given the object its owner.
    void attach(bool showsCloseButton) {
        m_root->setDelegate(std::static_pointer_cast<LMRootViewControllerDelegate>(shared_from_this()));
        m_root->setShowsCloseButton(showsCloseButton);
    }

    std::shared_ptr<platform::ui::ViewController> viewController() override { return m_root; }
    void disableTracking() override { m_root->disableTracking(); }
    void enableTracking() override { m_root->enableTracking(); }
    std::shared_ptr<platform::ui::Image> getCameraFrame() override { return m_root->getCameraFrame(); }
    void closeLumora() override { m_root->closeLumora(); }
    void clearDelegate() override { m_root->setDelegate({}); }

    void rootViewControllerDidClose(LMRootViewController&) override {
        if (auto kit = m_kit.lock())
            kit->rootViewControllerDidClose();
    }
    std::shared_ptr<platform::ui::View> rootViewControllerApplicationViewForId(LMRootViewController&,
                                                                              const std::string& linkId) override {
        // The lock holds the kit for the length of the call, so it cannot go away halfway through
        // the answer.
        auto kit = m_kit.lock();
        return kit ? kit->rootViewControllerApplicationViewForId(linkId) : nullptr;
    }
    std::shared_ptr<platform::ui::Image> arRootViewControllerCustomImageForButtonState(std::int32_t type,
                                                                                      unsigned state) override {
        auto kit = m_kit.lock();
        return kit ? kit->arRootViewControllerCustomImageForButtonState(type, state) : nullptr;
    }
    std::shared_ptr<platform::ui::View> arRootViewControllerCustomUserGuidePage() override {
        auto kit = m_kit.lock();
        return kit ? kit->arRootViewControllerCustomUserGuidePage() : nullptr;
    }
    std::shared_ptr<platform::ui::Image> arRootViewControllerLoadingImage() override {
        auto kit = m_kit.lock();
        return kit ? kit->arRootViewControllerLoadingImage() : nullptr;
    }

    const std::shared_ptr<LMRootViewController>& root() const { return m_root; }

private:
    std::weak_ptr<LKViewControllerPrivate> m_kit;
    std::shared_ptr<LMRootViewController> m_root;
};

} // namespace

LKViewControllerPrivate::RootMaker LKViewControllerPrivate::defaultRootMaker() {
    return [](LKViewControllerPrivate& kit, bool showsCloseButton) -> std::shared_ptr<LKKitRoot> {
        auto root = std::make_shared<KitRoot>(kit);
        root->attach(showsCloseButton);
        return root;
    };
}

std::shared_ptr<LMRootViewController> LKKitRootController(const std::shared_ptr<LKKitRoot>& root) {
    // A null root and a root from another maker both fail the cast and give null.
    auto kitRoot = std::dynamic_pointer_cast<KitRoot>(root);
    return kitRoot ? kitRoot->root() : nullptr;
}
