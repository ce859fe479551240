#pragma once

#include <cairo.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "skia/skia.h"

// Frames of a picture, with one display delay and one "converted for the
// camera" flag per frame. Frames, delays and flags always have one length.
class ImageDataBase {
public:
    ImageDataBase() = default;
    virtual ~ImageDataBase() = default;
    ImageDataBase(const ImageDataBase&) = delete;
    ImageDataBase& operator=(const ImageDataBase&) = delete;

    std::vector<uint32_t> delays;  // milliseconds per frame
    std::vector<bool> converted;   // set once the overlay output converted the frame in place
};

// Frames as ARGB32 cairo image surfaces (premultiplied B, G, R, A in memory).
// The holder owns one reference to each surface.
class ImageDataCairo : public ImageDataBase {
public:
    ~ImageDataCairo() override;
    // Takes over the caller's reference to the surface.
    void AddFrame(cairo_surface_t* surface, uint32_t delayMs = 0);
    size_t FrameCount() const { return frames.size(); }

    std::vector<cairo_surface_t*> frames;
};

// Frames as raster images with their (always empty) GPU context.
class ImageDataSkia : public ImageDataBase {
public:
    using Frame = std::pair<sk_sp<SkImage>, sk_sp<GrDirectContext>>;
    ~ImageDataSkia() override = default;
    void AddFrame(sk_sp<SkImage> image, sk_sp<GrDirectContext> context = nullptr, uint32_t delayMs = 0);
    size_t FrameCount() const { return frames.size(); }

    std::vector<Frame> frames;
};

// The picture a service hands to the camera: cairo frames, Skia frames, or a
// cached .ovl pixel file beside the source picture. Not thread-safe: built on
// one thread, then shown by one thread at a time.
class Image {
public:
    enum Type : uint32_t {
        TypeNone = 0,
        TypeCairo = 1,
        TypeCache = 2,  // pixels come from the .ovl file at GetPath()
        TypeSkia = 3,
    };

    // The size record; also the text of the .info cache file.
    struct ImageInfo {
        uint32_t version = 2;  // 2 for records made here, 1 older (no swap line), 0 failed parse
        uint32_t width = 0;    // pixels after scaling
        uint32_t height = 0;
        double scale = 0.0;    // factor applied at load time
        bool swap = false;     // .ovl pixels in swapped (A, R, G, B) order

        // Five lines "%u\n%u\n%u\n%f\n%d", no final newline.
        std::string ToString() const;
        void Parse(const std::string& text);
    };

    Image();
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Type 0 and no path; frames and size record stay.
    void Clear();

    // Takes over the caller's reference to the surface.
    bool SetCairoSurface(cairo_surface_t* surface);
    bool SetImageDataCairo(std::shared_ptr<ImageDataCairo> data);
    bool SetSkiaImage(sk_sp<GrDirectContext> context, sk_sp<SkImage> image);
    bool SetImageDataSkia(std::shared_ptr<ImageDataSkia> data);

    uint32_t GetType() const { return type; }
    uint32_t GetWidth() const;
    uint32_t GetHeight() const;
    // Cairo frames; 1 for every other kind.
    uint32_t GetFrameCount() const;
    uint32_t GetFrameDelay(uint32_t index) const;
    // Borrowed; null when out of range or without cairo frames.
    cairo_surface_t* GetCairoFrame(uint32_t index) const;
    ImageDataSkia::Frame GetSkiaFrame(uint32_t index) const;
    bool GetPremultiplied() const { return premultiplied; }
    void SetPremultiplied(bool value) { premultiplied = value; }
    bool IsFrameConverted(uint32_t index) const;
    void SetFrameConverted(bool value, uint32_t index);
    std::string GetPath() const { return filePath; }
    std::shared_ptr<ImageInfo> GetImageInfo() const { return info; }
    std::shared_ptr<ImageDataCairo> GetImageDataCairo() const { return cairoData; }
    std::shared_ptr<ImageDataSkia> GetImageDataSkia() const { return skiaData; }

    // Deletes the file at the path (the .ovl for type 2); outcome ignored.
    void RemoveCacheFile();

    // Redraws every frame at the size record's size with the factor.
    void ApplyScale(double factor);

    bool LoadFile(const std::string& path, double scale);
    bool LoadMemory(const unsigned char* bytes, int count, bool gif, double scale);
    sk_sp<SkImage> ReadSkiaImage(const std::string& url);
    bool LoadSkia(const std::string& url, double scale);
    bool LoadSkiaFit(const std::string& url, int maxWidth, int maxHeight);
    // "file://<path>" (through the cache when useCache) or a download, which
    // `stop` (may be null: the caller's stop flag) aborts once it is set.
    bool Load(const std::string& url, bool swap, bool useCache, double scale,
              const std::atomic<bool>* stop = nullptr);

    // The .info/.ovl pair beside a source picture.
    bool ReadCache(const std::string& sourcePath, bool swap, double scale);
    bool WriteCache(const std::string& sourcePath, bool swap);

    // Cache file names beside a source picture: dir + name without its last
    // extension + ".info" / ".ovl".
    static std::string InfoPath(const std::string& sourcePath);
    static std::string OvlPath(const std::string& sourcePath);

private:
    // Takes the decoded frames (cairoData, or one Skia frame) at their size
    // times the factor; false, with nothing kept, when that size is out of range.
    // `source` names the picture in the log line (empty for memory).
    bool TakeCairoFrames(double factor, const std::string& source);
    bool TakeSkiaFrame(sk_sp<SkImage> image, double factor, const std::string& source);

    uint32_t type = TypeNone;
    std::string filePath;
    std::shared_ptr<ImageDataCairo> cairoData;
    std::shared_ptr<ImageDataSkia> skiaData;
    std::shared_ptr<ImageInfo> info;
    bool premultiplied = true;
};
