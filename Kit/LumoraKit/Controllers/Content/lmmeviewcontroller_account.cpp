// The profile's Account section: the log-in / join form for a guest, the settings for a registered user.
// (A first cut: the form's and the settings' requests come next.)

#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"

void LMMeViewController::loginUserWithUsernameAndPassword(const std::string&, const std::string&) {}
void LMMeViewController::registerUserWithUsernamePasswordAndEmail(const std::string&, const std::string&,
                                                                  const std::string&) {}
void LMMeViewController::didStartLoginActionWithLoadingText(const std::string&) {}
void LMMeViewController::didFinishWithResultAndFinishText(const std::any&, const std::string&) {}
void LMMeViewController::didFailWithErrorAndAlertText(const platform::Error&, const std::string&) {}
void LMMeViewController::settingsViewDidChangeEmail(LMSettingsView&, const std::string&) {}
void LMMeViewController::settingsViewDidPressChangePassword(LMSettingsView&) {}
void LMMeViewController::settingsViewDidPressLogout(LMSettingsView&) {}
void LMMeViewController::editPasswordViewControllerDidFinish(LMEditPasswordViewController&) {}
void LMMeViewController::registerButtonPressedInBlockFeaturedView(LMBlockFeaturedView&) {}
void LMMeViewController::loginViewControllerDidFinishWithUser(LMLoginViewController&, const std::shared_ptr<LKUser>&) {}
void LMMeViewController::didChangeEmail(const std::any&) {}
void LMMeViewController::didFailToChangeEmail(const platform::Error&) {}
void LMMeViewController::didLogout(const std::any&) {}
void LMMeViewController::didFailToLogout(const platform::Error&) {}
