/*
 * Turns four relative corners into an output size and a drawing matrix for one frame size.
 * FromConfiguration builds the corner list once. Update then has to run with the frame size before
 * GetOutputSize or GetMatrix mean anything, and it repeats the work only when that size changes. A
 * missing matrix is the sign that the corners gave no usable mapping.
 */
#include "services/dewarpTransform.h"

#include <algorithm>
#include <cmath>

#include "utils/overlay/skiaUtils.h"

void DewarpTransform::SetPoints(std::vector<SkPoint> corners_, int stretchAxis_, float correction_) {
    corners = std::move(corners_);
    stretchAxis = stretchAxis_;
    correction = correction_;
}

DewarpTransform DewarpTransform::FromConfiguration(std::vector<SkPoint> rectangle, float correction, int rotate) {
    std::vector<SkPoint> points = std::move(rectangle);
    if (rotate != 0 && points.empty()) {
        points = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    }
    if (rotate >= 1 && !points.empty()) {
        // One move per started quarter turn: 1..90 once, ..., 271..359 four times.
        const int moves = (rotate + 89) / 90;
        for (int i = 0; i < moves; ++i) {
            std::rotate(points.begin(), points.begin() + 1, points.end());
        }
    }
    DewarpTransform transform;
    const bool four = points.size() == 4;
    // At 90 or 270 the picture's width runs along the output's height, so the correction moves to
    // the height; at 180 it stays on the width.
    transform.SetPoints(std::move(points), rotate % 180 != 0 ? kStretchHeight : kStretchWidth, correction);
    transform.SetEnabled(four);
    return transform;
}

void DewarpTransform::Update(int frameWidth, int frameHeight) {
    if (frameWidth == cachedWidth && frameHeight == cachedHeight) return;
    cachedWidth = frameWidth;
    cachedHeight = frameHeight;
    if (corners.size() != 4) {
        matrix.reset();
        return;
    }
    scaled.clear();
    for (const SkPoint& p : corners) {
        scaled.push_back({p.fX * static_cast<float>(frameWidth), p.fY * static_cast<float>(frameHeight)});
    }
    const SkPoint& q0 = scaled[0];
    const SkPoint& q1 = scaled[1];
    const SkPoint& q2 = scaled[2];
    const SkPoint& q3 = scaled[3];
    // The longer of two opposite edges sets each side: a left edge of 400 px and a right edge of
    // 300 px give a height of 400.
    outputHeight = std::max((q3 - q0).length(), (q2 - q1).length());
    outputWidth = std::max((q1 - q0).length(), (q2 - q3).length());
    if (stretchAxis == kStretchWidth) {
        // Half the correction is applied: 0.2 makes the side 1.1 times as long.
        outputWidth *= 1 + correction * 0.5f;
    } else if (stretchAxis == kStretchHeight) {
        outputHeight *= 1 + correction * 0.5f;
    }
    const SkMatrix m = SkiaUtils::QuadToRectMatrix(q0, q1, q2, q3, outputWidth, outputHeight);
    auto result = std::make_shared<SkMatrix>();
    // A zero type mask means identity, which invertNonIdentity must not be given, so that case is
    // handled apart.
    if ((m.computeTypeMask() & (SkMatrix::kTranslate_Mask | SkMatrix::kScale_Mask | SkMatrix::kAffine_Mask |
                                SkMatrix::kPerspective_Mask)) == 0) {
        result->reset();
    } else {
        bool finite = true;
        // Corners that collapse can yield infinite or NaN entries; the matrix is then dropped,
        // though the output size stays set.
        for (int i = 0; i < 9; ++i) finite = finite && std::isfinite(m[i]);
        if (!finite || !m.invertNonIdentity(result.get())) {
            matrix.reset();
            return;
        }
    }
    matrix = std::move(result);
}
