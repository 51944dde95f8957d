#pragma once

// What the placement step tells its opener, the trigger-capture step, when it ends.

namespace platform::ui {
class ViewController;
}

class LMPlaceAccessoryControllerDelegate {
public:
    virtual ~LMPlaceAccessoryControllerDelegate() = default;
    // The placement step (an LMPlaceAccessoryController); 0: the details step created the nimbo, 2: the user went
    // back from placement.
    virtual void placeAccessoryControllerDidFinishWithResult(platform::ui::ViewController& controller, int result) = 0;
};
