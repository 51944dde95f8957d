#pragma once
// The screen that changes the signed-in user's password, pushed from the account settings. Only the interface its
// opener implements is declared here so far.

class LMEditPasswordViewController;

class LMEditPasswordViewControllerDelegate {
public:
    virtual ~LMEditPasswordViewControllerDelegate() = default;
    // The screen is done (changed or left); the opener pops it.
    virtual void editPasswordViewControllerDidFinish(LMEditPasswordViewController& controller) = 0;
};
