#pragma once

// The account settings form (e-mail box, password and log-out buttons) and the picker: a table that behaves like
// a wheel, choosing the row under its middle line.

#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"

class LMSettingsView;

class LMSettingsViewDelegate {
public:
    virtual ~LMSettingsViewDelegate() = default;
    virtual void settingsViewDidChangeEmail(LMSettingsView&, const std::string& email) = 0;
    virtual void settingsViewDidPressChangePassword(LMSettingsView&) = 0;
    virtual void settingsViewDidPressLogout(LMSettingsView&) = 0;
};

class LMSettingsView : public platform::ui::View {
public:
    LMSettingsView();
    ~LMSettingsView() override;
    std::weak_ptr<LMSettingsViewDelegate> delegate;
    const std::string& email() const { return m_email; }
    void setEmail(const std::string& email);
    float padding() const { return m_padding; }
    float keyboardMinY() const { return m_keyboardMinY; }
    const std::shared_ptr<platform::ui::ScrollView>& formScrollView() const { return m_formScrollView; }
    const std::shared_ptr<platform::ui::View>& emailView() const { return m_emailView; }
    const std::shared_ptr<platform::ui::Label>& emailTitleLabel() const { return m_emailTitleLabel; }
    const std::shared_ptr<LMTextField>& emailTextField() const { return m_emailTextField; }
    const std::shared_ptr<LKTextIconButton>& editPasswordButton() const { return m_editPasswordButton; }
    const std::shared_ptr<LKTextIconButton>& logoutButton() const { return m_logoutButton; }
    const std::shared_ptr<LMHUDView>& failureHUD() const { return m_hud; }

    void layoutViewWhenValid(platform::ui::View& view, bool valid);
    void registerKeyboardNotification();
    void unregisterKeyboardNotification();
    void logoutPressed();
    void editPasswordButtonPressed();
    bool textFieldShouldReturn(platform::ui::TextField& field);
    // For a text view with this form as its delegate: every change is allowed; one that makes the text (with the
    // replacement appended) wider than the view makes that text's size the content size, so the view scrolls to it.
    bool textViewShouldChangeTextInRangeReplacementText(platform::ui::TextView& textView, std::size_t location,
                                                        std::size_t length, const std::string& text);
    void keyboardWillShow(const platform::Notification& notification);
    void keyboardWillHide(const platform::Notification& notification);
    void setupForm();
    void layoutSubviews() override;

private:
    std::shared_ptr<platform::ui::ScrollView> m_formScrollView;
    std::shared_ptr<platform::ui::View> m_emailView;
    std::shared_ptr<platform::ui::Label> m_emailTitleLabel;
    std::shared_ptr<LMTextField> m_emailTextField;
    std::shared_ptr<LKTextIconButton> m_editPasswordButton;
    std::shared_ptr<LKTextIconButton> m_logoutButton;
    std::shared_ptr<LMHUDView> m_hud;
    float m_padding = 5;
    float m_keyboardMinY = -1;
    std::string m_email;
};

class LMPickerView : public LMTableView {
public:
    LMPickerView(platform::ui::Rect frame, std::weak_ptr<LMTableViewDelegate> delegate, std::weak_ptr<LMTableViewDataSource> dataSource);
    const std::optional<platform::ui::IndexPath>& selectedIndexPath() const { return m_selectedIndexPath; }
    // Remembered as set, also across reloads (a row past the end of the list is cleared then); none clears it.
    void setSelectedIndexPath(std::optional<platform::ui::IndexPath> path);
    const std::shared_ptr<platform::ui::ImageView>& rightArrowImageView() const { return m_rightArrowImageView; }
    const std::shared_ptr<platform::ui::ImageView>& leftArrowImageView() const { return m_leftArrowImageView; }

    // Sets the frame and the insets that let the first and last rows reach the middle line.
    void setFrame(const platform::ui::Rect& frame);
    void layoutSubviews() override;
    void centerChosenItem();
    void reloadData();

    void scrollViewDidScroll(platform::ui::ScrollView& scrollView) override;
    void scrollViewDidEndDecelerating(platform::ui::ScrollView& scrollView) override;
    void didSelectRowAtIndexPath(const platform::ui::IndexPath& path) override;
    void willDisplayCellForRowAtIndexPath(platform::ui::TableViewCell& cell, const platform::ui::IndexPath& path) override;

private:
    void clearChoiceOutOfRange();
    std::optional<platform::ui::IndexPath> m_selectedIndexPath;
    std::shared_ptr<platform::ui::ImageView> m_rightArrowImageView;
    std::shared_ptr<platform::ui::ImageView> m_leftArrowImageView;
};
