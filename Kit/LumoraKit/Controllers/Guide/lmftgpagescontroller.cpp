/*
 * Runs the guide as one horizontal paging scroll view, with a row of dots above it that follows
 * the scroll offset. Loading the view builds the picture pages by name, then the log-in page, then
 * the dots; appearing and disappearing switch the log-in page's keyboard tracking on and off. The
 * log-in page reports to this controller, which passes the entries to the login manager and turns
 * its start, finish and failure calls into HUD and form changes. Skipping and a finished account
 * action both end by asking the delegate to dismiss the guide.
 */
#include "Kit/LumoraKit/Controllers/Guide/lmftgpagescontroller.h"

#include <algorithm>
#include <cmath>

#include "Kit/LumoraKit/Controllers/Guide/lmftgpages.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"

using namespace platform::ui;

std::shared_ptr<LMFTGPagesController> LMFTGPagesController::FTGViewControllerWithDelegate(
    std::weak_ptr<LMFTGPagesControllerDelegate> delegate) {
    auto guide = std::make_shared<LMFTGPagesController>(std::move(delegate));
    // Set here and not in the constructor, because a shared pointer to the guide exists only after
    // make_shared returns.
    guide->m_loginManager->delegate = guide;
    return guide;
}

LMFTGPagesController::LMFTGPagesController(std::weak_ptr<LMFTGPagesControllerDelegate> d)
    : delegate(std::move(d)),
      m_pagesConstructors{"LMFTGFirstPage", "LMFTGSecondPage", "LMFTGThirdPage", "LMFTGFourthPage", "LMFTGFifthPage"},
      m_loginManager(std::make_shared<LMLoginManager>()) {}

LMFTGPagesController::~LMFTGPagesController() {
    if (m_loginPage)
        m_loginPage->delegate.reset();
}

void LMFTGPagesController::viewDidLoad() {
    // A guide made without the factory still hears its login manager.
    if (m_loginManager->delegate.expired())
        m_loginManager->delegate = std::static_pointer_cast<LMFTGPagesController>(shared_from_this());
    const Rect screen = Screen::main().bounds();
    if (!m_scrollView)
        m_scrollView = std::make_shared<ScrollView>(screen);
    m_scrollView->pagingEnabled = true;
    m_scrollView->bounces = true;
    m_scrollView->setClipsToBounds(true);
    m_scrollView->setBackgroundColor(Color::black());
    m_scrollView->scrollEnabled = true;
    // The guide owns the scroll view, which keeps this handler; a strong capture would form a
    // cycle and keep the guide alive.
    std::weak_ptr<ViewController> weak = weak_from_this();
    m_scrollView->didScroll = [weak](ScrollView& scrollView) {
        if (auto self = std::static_pointer_cast<LMFTGPagesController>(weak.lock()))
            self->scrollViewDidScroll(scrollView);
    };
    view()->addSubview(m_scrollView);

    // Pages stand edge to edge: at w = 320 the five names fill x from 0 to 1600, the log-in page
    // starts at 1600 and the content is 1920 wide. The scroll handler takes index kPicturePages
    // for the log-in page, so that constant must match the number of pages made here.
    const float w = m_scrollView->frame().width(), h = m_scrollView->frame().height();
    float x = 0;
    m_pages.clear();
    for (const std::string& name : m_pagesConstructors) {
        auto page = LMFTGPageWithClassName(name, {x, 0, w, h});
        if (!page)
            continue; // a name that names no page leaves no gap
        m_scrollView->addSubview(page);
        m_pages.push_back(page);
        x += w;
    }
    m_loginPage = std::make_shared<LMFTGLoginPage>(Rect{x, 0, w, h});
    m_loginPage->delegate = std::static_pointer_cast<LMFTGPagesController>(shared_from_this());
    m_scrollView->addSubview(m_loginPage);
    m_scrollView->setContentSize({x + w, h});

    addBlips(screen);
    // Lit by hand, as the scroll handler acts only when the page number changes.
    if (auto lit = litBlip(1))
        lit->setHidden(false);
    m_selectedBlip = 1;
}

void LMFTGPagesController::addBlips(Rect screen) {
    const float H = screen.height();
    // At H = 568 a dot is J = 26.7 wide with a gap K = 13.3, so dots repeat every 40 and the row
    // is 226.7 wide, starting at y = 532.5.
    const float I = H / 1.775f, J = I / 12, K = I / 24, dotHeight = H / 24;
    const float width = 6 * J + 5 * K;
    auto container = std::make_shared<View>(Rect{(screen.width() - width) / 2, H / 24 * 22.5f, width, dotHeight});
    container->setTag(kBlipContainerTag);
    auto dot = [&](int number, float left) {
        auto image = std::make_shared<ImageView>(Rect{left, 0, J, dotHeight},
                                                 LMResourceManager::imageNamed("blip" + std::to_string(number) + ".png"));
        image->setContentMode(ContentMode::ScaleAspectFill);
        image->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
        container->addSubview(image);
        return image;
    };
    // The unlit row goes in first and stays visible; lit dots cover it at the same places. The
    // sixth dot, for the log-in page, has no lit twin.
    for (int i = 0; i < 6; ++i)
        dot(0, i * (J + K));
    for (int n = 1; n <= kPicturePages; ++n) {
        auto lit = dot(n, (n - 1) * (J + K));
        lit->setTag(n);
        lit->setHidden(true);
    }
    view()->addSubview(container);
}

std::shared_ptr<View> LMFTGPagesController::blipContainer() const {
    return isViewLoaded() ? const_cast<LMFTGPagesController*>(this)->view()->viewWithTag(kBlipContainerTag) : nullptr;
}

std::shared_ptr<View> LMFTGPagesController::litBlip(int page) const {
    // The log-in page's number, kPicturePages + 1, gives null here, so callers must check.
    if (page < 1 || page > kPicturePages)
        return nullptr;
    auto container = blipContainer();
    if (!container)
        return nullptr;
    for (const auto& dot : container->subviews())
        if (dot->tag() == page)
            return dot;
    return nullptr;
}

void LMFTGPagesController::viewWillAppear(bool) {
    if (m_loginPage)
        m_loginPage->registerKeyboardNotification();
}

void LMFTGPagesController::viewDidDisappear(bool) {
    if (m_loginPage)
        m_loginPage->unregisterKeyboardNotification();
}

void LMFTGPagesController::scrollViewDidScroll(ScrollView& scrollView) {
    const float w = scrollView.frame().width();
    if (w <= 0)
        return;
    // A page counts once more than half of it is in view; a bounce past either end stays on the end page.
    const int p = std::clamp(static_cast<int>(std::floor((scrollView.contentOffset().x + w / 2) / w)), 0, kPicturePages);
    // p counts from 0, n from 1 like the dots' tags. At w = 320, offset 159 gives p = 0 and offset
    // 160 gives p = 1; a bounce to -200 gives -1, clamped to 0.
    const int n = p + 1;
    if (n == m_selectedBlip)
        return;
    auto container = blipContainer();
    // On the log-in page the whole row is hidden, and the early return leaves the keyboard alone.
    if (p >= kPicturePages) {
        m_selectedBlip = n;
        if (container)
            container->setHidden(true);
        return;
    }
    if (container)
        container->setHidden(false);
    // Swiping back from the form would otherwise leave the keyboard up over a picture page.
    if (m_loginPage)
        m_loginPage->dimissKeyboard();
    if (auto old = litBlip(m_selectedBlip))
        old->setHidden(true);
    if (auto lit = litBlip(n))
        lit->setHidden(false);
    // Stored last, because the step that hides the old dot still needs the previous number.
    m_selectedBlip = n;
}

void LMFTGPagesController::tellDelegateToDismiss() {
    if (auto d = delegate.lock())
        d->dismissFTGController(*this);
}

void LMFTGPagesController::skipFTG(LMFTGLoginPage&) { tellDelegateToDismiss(); }

void LMFTGPagesController::loginUserWithUsernameAndPassword(const std::string& username, const std::string& password) {
    m_loginManager->loginUserWithUsernameAndPassword(username, password);
}

void LMFTGPagesController::registerUserWithUsernamePasswordAndEmail(const std::string& username,
                                                                    const std::string& password,
                                                                    const std::string& email) {
    m_loginManager->registerUserWithUsernamePasswordAndEmail(username, password, email);
}

void LMFTGPagesController::didStartLoginActionWithLoadingText(const std::string& text) {
    m_loadingView = std::make_shared<LMHUDView>(view()->frame(), text);
    m_loadingView->showInView(*view());
    if (m_loginPage)
        m_loginPage->enableUI(false);
}

void LMFTGPagesController::didFinishWithResultAndFinishText(const std::any&, const std::string& text) {
    if (m_loadingView)
        m_loadingView->completedWithText(text);
    if (m_loginPage)
        m_loginPage->resetFields();
    // The data manager the account flows ran through: the shared one unless the login manager was given another.
    if (auto manager = m_loginManager->dataManager())
        manager->startSyncing();
    // Comes last, since the delegate may let go of the guide during this call.
    tellDelegateToDismiss();
}

void LMFTGPagesController::didFailWithErrorAndAlertText(const platform::Error&, const std::string& text) {
    if (m_loginPage)
        m_loginPage->enableUI(true);
    // A failure may arrive with no start before it, and then there is no HUD yet to carry the
    // text.
    if (!m_loadingView) {
        m_loadingView = std::make_shared<LMHUDView>(view()->frame(), text);
        m_loadingView->showInView(*view());
    }
    m_loadingView->failedWithText(text);
}
