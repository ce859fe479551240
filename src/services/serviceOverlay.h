#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Image;

// Where the pictures of every overlay slot go. The program's output hands them
// to the application context's OverlayManager2; tests put a recorder here.
class OverlayOutput {
public:
    virtual ~OverlayOutput() = default;
    // Whether the picture was handed to the camera's overlay service (false
    // for a camera the device does not have, a time-out, a channel fault).
    virtual bool Display(const std::shared_ptr<Image>& image, unsigned frameIndex, int camera, double x,
                         double y, int frameWidth, int frameHeight, int overlayId, unsigned zIndex) = 0;
    virtual void Remove(int overlayId) = 0;
};

// One overlay slot of a service on all of the service's cameras. A picture of
// one frame is shown at once on the caller's thread; a picture of two or more
// frames is played by the slot's animator thread until a newer picture
// arrives or the slot is hidden.
class ServiceOverlay {
public:
    struct PendingFrame {
        double x = 0.0;  // normalised position of the top-left corner, -1..1
        double y = 0.0;
        int frameWidth = 0;   // pixels of the video frame the position refers to
        int frameHeight = 0;
        std::shared_ptr<Image> image;
    };

    ServiceOverlay(const std::vector<int>& cameras, int zIndex);
    // Stops the animator; the owner hides the slot before releasing it.
    ~ServiceOverlay();
    ServiceOverlay(const ServiceOverlay&) = delete;
    ServiceOverlay& operator=(const ServiceOverlay&) = delete;

    // False when a picture of one frame did not reach every camera; one of
    // several frames is played later by the animator and counts as shown.
    bool Show(const std::shared_ptr<Image>& image, int frameWidth, int frameHeight, double x, double y);
    // False when the picture did not reach every camera.
    bool Display(const std::shared_ptr<Image>& image, unsigned frameIndex, int frameWidth, int frameHeight,
                 double x, double y);
    void Remove();
    // Stops the animator, then removes the overlay from every camera. The slot
    // keeps its overlay ids for the next show.
    void Hide();

    const std::vector<int>& GetOverlayIds() const { return overlayIds; }

    // The output of slots created from now on (process-wide). Null: the
    // program's own output over the application context's OverlayManager2.
    static void SetOutput(std::shared_ptr<OverlayOutput> output);
    static std::shared_ptr<OverlayOutput> GetOutput();

private:
    void allocateOverlayIds();
    void startAnimator();
    void stopAnimator();
    void animatorLoop();
    int waitForFrame(int milliseconds);

    std::vector<int> cameras;
    int zIndex;
    std::vector<int> overlayIds;  // one per camera, same order
    std::atomic<bool> stop{false};
    std::unique_ptr<std::thread> animator;
    std::mutex frameMutex;  // guards frameQueue; never held across a sleep or a display
    std::deque<PendingFrame> frameQueue;
    // Orders Show against Hide from different threads (a worker or the drawing
    // API against a stopping main loop). Held across the animator's join: the
    // animator never takes it.
    std::mutex showMutex;
    std::shared_ptr<OverlayOutput> output;

    static std::atomic<int> overlayIdCounter;
};
