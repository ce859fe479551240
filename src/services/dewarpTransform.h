#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "skia/skia.h"

// Straightens a four-cornered region of a frame into an upright rectangle;
// also how picture-in-picture turns its picture by quarter turns. Corners are
// relative to the frame (0..1), in the order output top-left, top-right,
// bottom-right, bottom-left. For a frame size it works out the output size
// from the region's edge lengths and the matrix that, put on a canvas, draws
// the region into that rectangle. Owned by one worker; not shared between threads.
class DewarpTransform {
public:
    // Stretch axis: which output side the aspect ratio correction lengthens.
    static constexpr int kStretchWidth = 0;
    static constexpr int kStretchHeight = 1;

    void SetEnabled(bool value) { enabled = value; }
    bool IsEnabled() const { return enabled; }
    void SetPoints(std::vector<SkPoint> corners, int stretchAxis, float correction);
    // Recomputes size and matrix when the frame size changed. Only while
    // enabled (four corners).
    void Update(int frameWidth, int frameHeight);
    std::pair<float, float> GetOutputSize() const { return {outputWidth, outputHeight}; }
    // Empty when the corners span no quadrilateral.
    std::shared_ptr<SkMatrix> GetMatrix() const { return matrix; }
    const std::vector<SkPoint>& GetPoints() const { return corners; }
    int GetStretchAxis() const { return stretchAxis; }

    // The corner list a configuration asks for: the dewarp rectangle (may be
    // empty), the unit square when only a turn is asked, moved one place per
    // started quarter turn of `rotate` (-359..359; negative turns nothing).
    // The transform is enabled when exactly four corners result.
    static DewarpTransform FromConfiguration(std::vector<SkPoint> rectangle, float correction, int rotate);

private:
    bool enabled = false;
    std::vector<SkPoint> corners;
    float correction = 0;
    int stretchAxis = kStretchWidth;
    int cachedWidth = 0;
    int cachedHeight = 0;
    std::vector<SkPoint> scaled;  // corners in pixels of the cached frame size
    float outputWidth = 0;
    float outputHeight = 0;
    std::shared_ptr<SkMatrix> matrix;
};
