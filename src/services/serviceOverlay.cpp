/*
 * Draws a picture on a set of cameras and plays animated ones on a worker thread. Show ends any
 * animation and draws a single-frame image itself; an image with more frames is queued for the
 * worker, started if there is none, which loops it until a newer picture arrives or stop is set.
 * showMutex serialises Show and Hide, while frameMutex guards the queue and the thread object and
 * must not be held while joining.
 */
#include "services/serviceOverlay.h"

#include <chrono>
#include <cmath>

#include "utils/overlay/image.h"

// The program's own output (overlayManagerOutput.cpp).
std::shared_ptr<OverlayOutput> makeProgramOverlayOutput();

std::atomic<int> ServiceOverlay::overlayIdCounter{0};

namespace {

std::mutex outputMutex;
std::shared_ptr<OverlayOutput> configuredOutput;

// Waits and frame timing run on the monotonic clock: the camera sets its wall
// clock (NTP, the user) while services run, and a step back must not freeze a
// worker or an animation for the length of the step.
int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The camera takes -1..1; a position computed from a degenerate frame size
// must not reach it as NaN or infinity.
double finitePosition(double value) {
    // NaN, as 0.0 / 0.0 gives, becomes -1, and an infinity goes to the edge on its own side.
    // Finite values pass unchanged, even outside -1..1.
    if (std::isnan(value)) {
        return -1.0;
    }
    if (std::isinf(value)) {
        return value > 0 ? 1.0 : -1.0;
    }
    return value;
}

}  // namespace

// Affects only overlays constructed afterwards, since each copies the pointer in its constructor.
// After a null, the next GetOutput makes the program's own output again.
void ServiceOverlay::SetOutput(std::shared_ptr<OverlayOutput> output) {
    std::lock_guard<std::mutex> lock(outputMutex);
    configuredOutput = std::move(output);
}

std::shared_ptr<OverlayOutput> ServiceOverlay::GetOutput() {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (!configuredOutput) {
        configuredOutput = makeProgramOverlayOutput();
    }
    return configuredOutput;
}

ServiceOverlay::ServiceOverlay(const std::vector<int>& cameras_, int zIndex_)
    : cameras(cameras_), zIndex(zIndex_), output(GetOutput()) {
    allocateOverlayIds();
}

ServiceOverlay::~ServiceOverlay() {
    // The worker uses this object's members, and destroying a std::thread that is still joinable
    // would terminate the program.
    stopAnimator();
}

// Display pairs overlayIds[i] with cameras[i], so both lists must keep the same length and order.
// The atomic counter keeps ids distinct when overlays are built on several threads.
void ServiceOverlay::allocateOverlayIds() {
    overlayIds.clear();
    for (size_t i = 0; i < cameras.size(); ++i) {
        overlayIds.push_back(overlayIdCounter.fetch_add(1));
    }
}

bool ServiceOverlay::Show(const std::shared_ptr<Image>& image, int frameWidth, int frameHeight, double x,
                          double y) {
    if (!image) {
        return false;
    }
    x = finitePosition(x);
    y = finitePosition(y);
    std::lock_guard<std::mutex> showLock(showMutex);
    if (image->GetFrameCount() < 2) {
        stopAnimator();
        return Display(image, 0, frameWidth, frameHeight, x, y);
    }
    std::lock_guard<std::mutex> lock(frameMutex);
    frameQueue.push_back(PendingFrame{x, y, frameWidth, frameHeight, image});
    // A worker already running notices the queued picture in waitForFrame. For an animated image,
    // true means queued, not drawn.
    if (!animator) {
        startAnimator();
    }
    return true;
}

bool ServiceOverlay::Display(const std::shared_ptr<Image>& image, unsigned frameIndex, int frameWidth,
                             int frameHeight, double x, double y) {
    if (!output) {
        return false;
    }
    bool all = true;
    for (size_t i = 0; i < cameras.size(); ++i) {
        // The call stands left of && so that the remaining cameras are still drawn after one
        // fails.
        all = output->Display(image, frameIndex, cameras[i], x, y, frameWidth, frameHeight, overlayIds[i],
                              static_cast<unsigned>(zIndex)) &&
              all;
    }
    return all;
}

void ServiceOverlay::Remove() {
    if (!output) {
        return;
    }
    for (int overlayId : overlayIds) {
        output->Remove(overlayId);
    }
}

void ServiceOverlay::Hide() {
    std::lock_guard<std::mutex> showLock(showMutex);
    // The worker must have ended before the removal, or it could draw one more frame afterwards.
    stopAnimator();
    Remove();
}

// Under frameMutex, with no animator thread object.
void ServiceOverlay::startAnimator() {
    // stopAnimator leaves the flag set, and a new worker would end at once.
    stop.store(false);
    animator = std::make_unique<std::thread>(&ServiceOverlay::animatorLoop, this);
}

void ServiceOverlay::stopAnimator() {
    stop.store(true);
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        thread = std::move(animator);
    }
    if (thread && thread->joinable()) {
        thread->join();  // frameMutex is not held: the animator takes it
    }
    // Pictures queued but not yet taken are older than whatever comes next.
    std::lock_guard<std::mutex> lock(frameMutex);
    frameQueue.clear();
}

void ServiceOverlay::animatorLoop() {
    while (!stop.load()) {
        PendingFrame current;
        {
            std::unique_lock<std::mutex> lock(frameMutex);
            if (frameQueue.empty()) {
                lock.unlock();
                waitForFrame(10000);
                continue;
            }
            current = frameQueue.back();  // older pictures are never shown
            frameQueue.clear();
        }
        const uint32_t count = current.image->GetFrameCount();
        uint32_t frame = 0;
        while (!stop.load()) {
            const int64_t t0 = nowMillis();
            Display(current.image, frame, current.frameWidth, current.frameHeight, current.x, current.y);
            const int64_t t1 = nowMillis();
            // Drawing time counts towards the frame's delay: with a delay of 100 ms and 30 ms of
            // drawing, 70 ms remain; after 130 ms the next frame follows at once.
            int64_t delay = static_cast<int64_t>(current.image->GetFrameDelay(frame)) - (t1 - t0);
            if (delay < 0) {
                delay = 0;
            }
            // Zero means a newer picture or a stop; the outer loop tells them apart.
            if (waitForFrame(static_cast<int>(delay)) == 0) {
                break;
            }
            frame = count > 0 ? (frame + 1) % count : 0;
        }
    }
}

// Returns 0 when interrupted and 1 when the time is up. Nothing signals it, so it polls at
// intervals of about 10 ms, which bounds how long a stop or new picture goes unnoticed. The check
// precedes the time test, so even a wait of 0 sees a queued picture.
int ServiceOverlay::waitForFrame(int milliseconds) {
    const int64_t start = nowMillis();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(frameMutex);
            if (stop.load() || !frameQueue.empty()) {
                return 0;
            }
        }
        const int32_t remaining = static_cast<int32_t>(milliseconds - (nowMillis() - start));
        if (remaining < 1) {
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(remaining < 10 ? remaining : 10));
    }
}
