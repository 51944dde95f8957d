#pragma once

// Making a new trigger from a camera picture: the picture turned upright (default training: the user's framed box)
// or the found rectangle seen face-on (snap-to), where the trigger lies in it, and its pose relative to the camera
// at 2000 training pixels per world unit. Also the rating of a picture as a trigger.

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/types/camera.h"

#include <functional>

namespace orvanta::lumora {

using TrainingBox = imageprocessing::ImageRect;
using Image = imageprocessing::SharedImage<0, 0>;

class TrainingManager {
public:
    // Makes the face-on picture of the found rectangle: the source, the rectangle's centre in it, the rotation
    // view (R transposed, row by row), the destination (32-bit, the source's size) and the camera. Returns false
    // when it could not. The core tracker hands its GPU deskewer in through this.
    using Deskewer = std::function<bool(const Image& source, int centreX, int centreY, const double* orientation,
                                        Image& destination, const vision::tracking::Camera& camera)>;

    explicit TrainingManager(int baseOrientation) : m_baseOrientation(baseOrientation) {}

    void setCamera(const vision::tracking::Camera& camera) { m_camera = camera; }
    void setDeskewer(Deskewer deskewer) { m_deskewer = std::move(deskewer); }

    void reset();
    // Throws std::logic_error "Training properties queried when no training has been done" before any training.
    void checkTrained() const;
    bool isTrained() const { return m_trained; }

    // colour is taken over when no turn is needed. Throws std::invalid_argument for an orientation outside 0..3
    // ("Rotation only supported for 0, 90, 180 or 270 degrees") and for a box that is empty or not inside the
    // picture; the manager is left untrained then.
    void setupDefaultTraining(Image& colour, const Image& grey, const TrainingBox& box, int orientation);
    // Snaps the box to the rectangle outline near it; falls back to default training when none is found.
    void setupTrainingWithSnapTo(Image& colour, const Image& grey, const TrainingBox& box, int orientation);

    // (x s / w + 0.5, y s / h + 0.5, -s z / min(w, h)) with s the scale and w, h the model rectangle's size.
    numerics::Vector<3, double> toServerUnits(const numerics::Vector<3, double>& point) const;

    Image getGreyImage() const;
    Image getTrainingImage() const;
    TrainingBox getModelRect() const;
    numerics::SE3<double> getPose() const;
    double getScale() const;
    // Whether the last training found the rectangle (snap-to) rather than using the framed box.
    bool snapped() const { return m_snapped; }
    // The model rectangle cut out of the training image (a new image).
    Image cutModelRect() const;

    // 90 (o - base) degrees, plus 360 when negative.
    int trainingRotation(int orientation) const;
    // The box (x0, y0, x1, y1) of a width x height picture after turning it by t degrees.
    static TrainingBox rotateBox(const TrainingBox& box, int width, int height, int t);

private:
    vision::tracking::Camera m_camera;
    Deskewer m_deskewer;
    bool m_trained = false;
    bool m_snapped = false;
    Image m_greyImage;
    Image m_trainingImage;
    TrainingBox m_modelRect;
    numerics::SE3<double> m_pose;
    double m_scale = 1.0;
    int m_baseOrientation;
};

// The rating of the rectangle of a picture as a trigger: 0 unsuitable, 1 usable with reservations, 2 no
// objection. The rectangle is clipped to the picture; an empty one throws std::invalid_argument.
int assessTrainingImage(const imageprocessing::ViewF<0>& image, const TrainingBox& rect);
// The rating from the advice codes, read in order (leading digit 1 or 6 unsuitable, 5 sparse, 2-4 reservations).
int ratingFromAdviceCodes(const std::vector<int>& codes);

} // namespace orvanta::lumora
