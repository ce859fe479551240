/*
 * Paints the line score as a table and returns it as a picture. Draw has Setup provide font and
 * surface, takes the column titles from ColumnHeaders, then moves the canvas origin from cell to
 * cell and draws each text there. Setup reads the font key and scale only while there is no
 * surface, so a change to either needs Reset first.
 */
#include "services/baseball/inningsDetailDrawer.h"

#include <algorithm>

#include "services/baseball/drawerFrame.h"
#include "utils/overlay/image.h"

namespace {

// Columns of a line score can never be more than a game has innings; the
// bound keeps a wild count from the data service from building huge lists.
constexpr int32_t kMaxInningColumns = 99;

const std::string& entryOrEmpty(const std::vector<std::string>& list, size_t i) {
    static const std::string empty;
    return i < list.size() ? list[i] : empty;
}

}  // namespace

std::vector<std::string> InningsDetailDrawer::ColumnHeaders(int32_t inning, int32_t inningsCount) {
    std::vector<std::string> headers;
    const int32_t count = std::min(inningsCount, kMaxInningColumns);
    // The number before the first column: inning 11 with 9 columns gives 2, so the titles run from
    // 3 to 11; inning 4 gives 0 and titles 1 to 9. Subtracting in 64 bits keeps extreme values
    // from overflowing.
    const int64_t first = std::max<int64_t>(int64_t{inning} - inningsCount, 0);
    for (int32_t i = 1; i <= count; i++) headers.push_back(std::to_string(first + i));
    for (const char* total : {"R", "H", "E"}) headers.push_back(total);
    return headers;
}

bool InningsDetailDrawer::Setup(const DrawerInput& input) {
    if (surface) return true;
    return setupDrawerFontAndSurface("InningsDetailDrawer", input.font, font, surface, baseWidth, baseHeight,
                                     input.scale);
}

std::shared_ptr<Image> InningsDetailDrawer::Draw(const std::shared_ptr<DrawerInput>& input) {
    if (!input || !Setup(*input)) return nullptr;
    const float w = baseWidth, h = baseHeight;
    SkCanvas* canvas = surface->getCanvas();
    canvas->resetMatrix();
    canvas->scale(input->scale, input->scale);
    SkPaint paint;
    paint.setColor(0xFFFFFFFF);
    const std::vector<std::string> headers = ColumnHeaders(input->inning, input->inningsCount);

    fillDrawerBackground(canvas, w, h, 0xAA000000);
    drawSecondsCounter(canvas, font, input->secondsLeft, w, h);
    // Set after the counter, which draws with this same font at its own size.
    font.setSize(28);
    SkPaint line;
    line.setColor(0xFFFFFFFF);
    line.setStrokeWidth(3);
    canvas->drawLine(10, h / 3, w - 10, h / 3, line);

    const std::string label = input->matchFinished
                                  ? std::string("Final")
                                  : (input->homeBatting ? "Bottom of " : "Top of ") + formatOrdinal(input->inning);
    canvas->translate(10, h / 3 - 20);
    drawerText(canvas, label, font, paint, 0, 0, 0, w / 7);
    canvas->translate(0, h / 3);
    drawerText(canvas, input->awayLabel, font, paint, 0, 0, 0, w / 5);
    canvas->translate(0, h / 3 - 15);
    drawerText(canvas, input->homeLabel, font, paint, 0, 0, 0, w / 5);
    // Back up to the title row, undoing the two downward steps, and right past the team labels.
    canvas->translate(w / 5 + 10, -(2 * h / 3 - 15));

    // R, H and E are in the list whatever the inning count, so the divisor is at least 3; 9
    // innings make 12 columns of about 66.7 units.
    const float column = 0.8f * w / static_cast<float>(headers.size());
    for (size_t i = 0; i < headers.size(); i++) {
        drawerText(canvas, headers[i], font, paint, 0, 0, 0, column - 5);
        canvas->translate(0, h / 3);
        // Texts are matched to titles by index alone; a list shorter than the titles leaves its
        // last cells blank.
        drawerText(canvas, entryOrEmpty(input->awayLineScore, i), font, paint, 0, 0, 0, column - 5);
        canvas->translate(0, h / 3 - 15);
        drawerText(canvas, entryOrEmpty(input->homeLineScore, i), font, paint, 0, 0, 0, column - 5);
        canvas->translate(column, -(2 * h / 3 - 15));
    }
    return snapshotDrawerImage(*surface);
}
