/*
 * Loads pictures from a file, from memory or over HTTP, brings them to the requested scale and
 * holds them as cairo frames, one Skia frame or a cached pixel file. Load tries the cached pair
 * first, then decodes, then writes the pair; the Skia loaders go through ReadSkiaImage and bypass
 * the cache. Both decoding routes end in TakeCairoFrames or TakeSkiaFrame, which check the scaled
 * size, set the type and size record, and then call ApplyScale, which reads its target size from
 * that record. The type decides which holder answers for frame counts, delays and converted flags.
 */
#include "utils/overlay/image.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "utils/fileUtils.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/stringUtils.h"

namespace {

// One lock for every read and write of cache pairs in this process, so two
// services loading the same picture never see a half-written pair. Files are
// also replaced by rename, so the overlay output never reads a torn .ovl.
std::mutex& CacheMutex() {
    static std::mutex mutex;
    return mutex;
}

// A null surface counts as 0, and so does a surface that is not an image surface, for which cairo
// itself reports 0.
uint32_t SurfaceWidth(cairo_surface_t* s) {
    int w = s ? cairo_image_surface_get_width(s) : 0;
    return w > 0 ? static_cast<uint32_t>(w) : 0;
}
uint32_t SurfaceHeight(cairo_surface_t* s) {
    int h = s ? cairo_image_surface_get_height(s) : 0;
    return h > 0 ? static_cast<uint32_t>(h) : 0;
}

// The version keeps its default of 2. WriteCache sets the real swap value later, just before the
// record is written out.
std::shared_ptr<Image::ImageInfo> MakeInfo(uint32_t width, uint32_t height, double scale) {
    auto info = std::make_shared<Image::ImageInfo>();
    info->width = width;
    info->height = height;
    info->scale = scale;
    info->swap = false;
    return info;
}

// What the cache records of its source picture, so a pair made for another
// picture (same name, other extension) or an older version of this one is
// never trusted: "<size> <mtime seconds>.<nanoseconds> <file name>".
std::string SourceStamp(const std::string& sourcePath) {
    struct stat st {};
    // An empty stamp stands for a missing source or one that is not a regular file; ReadCache
    // refuses the pair in that case.
    if (stat(sourcePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    std::string dir, name, ext;
    FileUtils::SplitPath(sourcePath, dir, name, ext);
    char buf[96];
    // A file of 2048 bytes changed at 5 s and 70 ns gives "2048 5.000000070 " before the name. The
    // nanoseconds are padded to nine digits so that they read as a decimal fraction.
    snprintf(buf, sizeof buf, "%lld %lld.%09ld ", static_cast<long long>(st.st_size),
             static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
    return std::string(buf) + name + ext;
}

// Reading stops at the first character that is not part of the number, so trailing text on the
// line is ignored. On failure the output keeps its old value.
bool ReadUnsigned(const std::string& line, uint32_t& out) {
    std::istringstream in(line);
    uint32_t v = 0;
    if (!(in >> v)) return false;
    out = v;
    return true;
}

bool ReadDouble(const std::string& line, double& out) {
    std::istringstream in(line);
    double v = 0;
    if (!(in >> v)) return false;
    out = v;
    return true;
}

// Checks an .ovl file against the size the .info records: the header magic
// and padded size fields, and the real length of the file.
bool OvlMatches(const std::string& ovlPath, uint32_t width, uint32_t height) {
    uint64_t pw = CairoUtils::PaddedSize(width), ph = CairoUtils::PaddedSize(height);
    // The header stores each side in 16 bits. Refusing larger sides first also keeps the product
    // below far inside 64 bits.
    if (pw > 0xffff || ph > 0xffff) return false;
    int64_t size = FileUtils::GetFileSize(ovlPath);
    // A padded size of 112 x 64, for instance, needs 112 * 64 * 4 = 28672 bytes after the header.
    // The negative test comes before the cast, which would turn an error value into a huge size.
    if (size < 0 || static_cast<uint64_t>(size) != CairoUtils::kOvlHeaderSize + pw * ph * 4) return false;
    FILE* f = fopen(ovlPath.c_str(), "rb");
    if (!f) return false;
    unsigned char header[CairoUtils::kOvlHeaderSize];
    size_t n = fread(header, 1, sizeof header, f);
    fclose(f);
    if (n != sizeof header) return false;
    std::string expected = CairoUtils::OvlHeader(width, height);
    // OvlHeader has to return at least kOvlHeaderSize bytes, because the comparison reads that
    // many from it.
    return memcmp(expected.data(), header, sizeof header) == 0;
}

}  // namespace

// ---- frame holders ----

ImageDataCairo::~ImageDataCairo() {
    for (cairo_surface_t* s : frames) {
        if (s) cairo_surface_destroy(s);
    }
}

// The three vectors grow together here, which lets the accessors check an index against just one
// of them. A null surface is stored as it is, so readers and the destructor test for null.
void ImageDataCairo::AddFrame(cairo_surface_t* surface, uint32_t delayMs) {
    frames.push_back(surface);
    delays.push_back(delayMs);
    converted.push_back(false);
}

void ImageDataSkia::AddFrame(sk_sp<SkImage> image, sk_sp<GrDirectContext> context, uint32_t delayMs) {
    frames.emplace_back(std::move(image), std::move(context));
    delays.push_back(delayMs);
    converted.push_back(false);
}

// ---- size record ----

std::string Image::ImageInfo::ToString() const {
    char buf[256];
    // %f keeps six decimals, so a scale of 1/3 is stored as 0.333333. ReadCache therefore compares
    // scales at five decimals: both values become 33333.
    snprintf(buf, sizeof buf, "%u\n%u\n%u\n%f\n%d", version, width, height, scale, swap ? 1 : 0);
    return buf;
}

// Everything is zeroed first, so a text that cannot be used leaves a width and height of 0, which
// ReadCache refuses. Lines beyond those needed are ignored, which leaves room for the source stamp
// after the record.
void Image::ImageInfo::Parse(const std::string& text) {
    version = width = height = 0;
    scale = 0.0;
    swap = false;
    std::vector<std::string> lines;
    StringUtils::Split(text, '\n', lines);
    if (lines.empty()) return;
    if (!ReadUnsigned(lines[0], version)) {
        version = 0;
        return;
    }
    if ((version == 1 && lines.size() >= 4) || (version == 2 && lines.size() >= 5)) {
        // The values go into locals first, so one unreadable line leaves all the fields at zero
        // rather than half of them filled.
        uint32_t w = 0, h = 0, s = 0;
        double sc = 0;
        bool ok = ReadUnsigned(lines[1], w) && ReadUnsigned(lines[2], h) && ReadDouble(lines[3], sc);
        if (ok && version == 2) ok = ReadUnsigned(lines[4], s);
        if (ok) {
            width = w;
            height = h;
            scale = sc;
            swap = version == 2 && s != 0;
        }
    }
}

// ---- Image ----

Image::Image() = default;

Image::~Image() {
    // Clear resets the type and path alone; the frames go with the resets that follow, unless
    // someone else still shares the holders.
    Clear();
    info.reset();
    skiaData.reset();
    cairoData.reset();
}

void Image::Clear() {
    type = TypeNone;
    filePath.clear();
}

bool Image::SetCairoSurface(cairo_surface_t* surface) {
    auto data = std::make_shared<ImageDataCairo>();
    // The size is taken from the surface as it is, with a factor of 1. A null surface gives a
    // record of 0 x 0, which OverlayManager2 refuses to display.
    data->AddFrame(surface);
    cairoData = data;
    type = TypeCairo;
    info = MakeInfo(SurfaceWidth(surface), SurfaceHeight(surface), 1.0);
    return true;
}

// The holder is shared with the caller, not copied. The first frame sets the size for the whole
// picture, so later frames must be at least as large or their display fails.
bool Image::SetImageDataCairo(std::shared_ptr<ImageDataCairo> data) {
    cairoData = std::move(data);
    type = TypeCairo;
    cairo_surface_t* first = cairoData && !cairoData->frames.empty() ? cairoData->frames[0] : nullptr;
    info = MakeInfo(SurfaceWidth(first), SurfaceHeight(first), 1.0);
    return true;
}

bool Image::SetSkiaImage(sk_sp<GrDirectContext> context, sk_sp<SkImage> image) {
    auto data = std::make_shared<ImageDataSkia>();
    // The size is read before the image is moved into the holder; after the move the pointer is
    // empty.
    uint32_t w = image ? static_cast<uint32_t>(std::max(0, image->width())) : 0;
    uint32_t h = image ? static_cast<uint32_t>(std::max(0, image->height())) : 0;
    data->AddFrame(std::move(image), std::move(context));
    skiaData = data;
    type = TypeSkia;
    info = MakeInfo(w, h, 1.0);
    return true;
}

bool Image::SetImageDataSkia(std::shared_ptr<ImageDataSkia> data) {
    skiaData = std::move(data);
    type = TypeSkia;
    uint32_t w = 0, h = 0;
    if (skiaData && !skiaData->frames.empty() && skiaData->frames[0].first) {
        w = static_cast<uint32_t>(std::max(0, skiaData->frames[0].first->width()));
        h = static_cast<uint32_t>(std::max(0, skiaData->frames[0].first->height()));
    }
    info = MakeInfo(w, h, 1.0);
    return true;
}

uint32_t Image::GetWidth() const { return info ? info->width : 0; }
uint32_t Image::GetHeight() const { return info ? info->height : 0; }

uint32_t Image::GetFrameCount() const {
    // A cairo picture whose holder is empty reports 0 frames, so callers cannot assume at least
    // one.
    if (type == TypeCairo && cairoData) return static_cast<uint32_t>(cairoData->frames.size());
    return 1;
}

uint32_t Image::GetFrameDelay(uint32_t index) const {
    if (type != TypeCairo || !cairoData || index >= cairoData->delays.size()) return 0;
    return cairoData->delays[index];
}

cairo_surface_t* Image::GetCairoFrame(uint32_t index) const {
    // The type is not consulted: after Clear the old frames can still be reached here, while after
    // a successful WriteCache the holder is gone and the result is null.
    if (!cairoData || index >= cairoData->frames.size()) return nullptr;
    return cairoData->frames[index];
}

ImageDataSkia::Frame Image::GetSkiaFrame(uint32_t index) const {
    if (!skiaData || index >= skiaData->frames.size()) return {};
    return skiaData->frames[index];
}

bool Image::IsFrameConverted(uint32_t index) const {
    // The flags belong to the holder the type selects. A cached or empty picture has none and
    // reports false.
    const ImageDataBase* holder = nullptr;
    if (type == TypeCairo) holder = cairoData.get();
    if (type == TypeSkia) holder = skiaData.get();
    if (!holder || index >= holder->converted.size()) return false;
    return holder->converted[index];
}

void Image::SetFrameConverted(bool value, uint32_t index) {
    ImageDataBase* holder = nullptr;
    if (type == TypeCairo) holder = cairoData.get();
    if (type == TypeSkia) holder = skiaData.get();
    if (!holder || index >= holder->converted.size()) return;
    holder->converted[index] = value;
}

// The type and path stay as they were. After LoadFile the path names the source picture itself, so
// call this for a cached picture, as OverlayManager2 does.
void Image::RemoveCacheFile() {
    if (!filePath.empty()) std::remove(filePath.c_str());
}

// The target size comes from the size record, so the record must be set first. With a 400 x 300
// source and a factor of 0.5 the record says 200 x 150, and the frame is redrawn onto a surface of
// that size.
void Image::ApplyScale(double factor) {
    // A factor this close to 1 leaves the frames untouched. They can then be a pixel larger than
    // the record: 400 * 0.999995 is truncated to 399. The display code accepts larger frames for
    // that reason.
    if (factor >= 0.99999 && factor <= 1.00001) return;
    if (!info) return;
    int w = static_cast<int>(std::min<uint32_t>(info->width, CairoUtils::kMaxSurfaceSide));
    int h = static_cast<int>(std::min<uint32_t>(info->height, CairoUtils::kMaxSurfaceSide));
    if (type == TypeCairo && cairoData) {
        for (cairo_surface_t*& frame : cairoData->frames) {
            cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            if (cairo_surface_status(scaled) != CAIRO_STATUS_SUCCESS) {
                // Out of memory: keep the frame rather than hand on a surface without pixels.
                cairo_surface_destroy(scaled);
                continue;
            }
            cairo_t* cr = cairo_create(scaled);
            cairo_scale(cr, factor, factor);
            cairo_set_source_surface(cr, frame, 0, 0);
            cairo_paint(cr);
            cairo_surface_flush(scaled);
            // The context goes first because it holds references to both surfaces. After that the
            // old frame can be released and its slot, held by reference, takes the new surface.
            cairo_destroy(cr);
            cairo_surface_destroy(frame);
            frame = scaled;
        }
    } else if (type == TypeSkia && skiaData) {
        for (auto& frame : skiaData->frames) {
            auto surface = SkSurfaces::Raster(SkImageInfo::Make(w, h, kBGRA_8888_SkColorType, kPremul_SkAlphaType));
            if (!surface || !frame.first) continue;
            SkCanvas* canvas = surface->getCanvas();
            canvas->scale(static_cast<float>(factor), static_cast<float>(factor));
            canvas->drawImage(frame.first, 0, 0);
            frame.first = surface->makeImageSnapshot();
            // The snapshot is a raster image in main memory, so the context that came with the old
            // image is no longer needed.
            frame.second.reset();
        }
    }
}

namespace {

// Refuses a scaled size no surface here may have.
bool ScaledSizeFits(double w, double h) {
    // The sizes arrive as doubles so that a huge product is caught before it is cast to an
    // integer. A NaN fails the comparisons and is refused as well.
    return w >= 0 && h >= 0 && w <= CairoUtils::kMaxSurfaceSide && h <= CairoUtils::kMaxSurfaceSide;
}

}  // namespace

bool Image::LoadFile(const std::string& path, double scale) {
    // The test matches ".gif" anywhere in the path and is case-sensitive. Load uses the same test
    // to keep GIFs out of the cache.
    if (path.find(".gif") != std::string::npos) {
        cairoData = CairoUtils::LoadGifFile(path);
    } else {
        cairoData = CairoUtils::LoadImageFile(path);
    }
    if (!TakeCairoFrames(scale, path)) return false;
    // The path is set after success alone, so a failed load started by Load leaves the picture
    // with no type and no path.
    filePath = path;
    return true;
}

bool Image::LoadMemory(const unsigned char* bytes, int count, bool gif, double scale) {
    if (gif) {
        cairoData = CairoUtils::LoadGifMemory(bytes, count < 0 ? 0u : static_cast<unsigned>(count));
    } else {
        cairoData = CairoUtils::LoadImageMemory(bytes, count);
    }
    return TakeCairoFrames(scale, "");
}

bool Image::TakeCairoFrames(double factor, const std::string& source) {
    if (!cairoData || cairoData->frames.empty()) return false;
    // Fractions are cut off, not rounded: 333 x 100 at 0.5 becomes 166 x 50. The first frame
    // decides the size for all frames.
    double w = std::trunc(SurfaceWidth(cairoData->frames[0]) * factor);
    double h = std::trunc(SurfaceHeight(cairoData->frames[0]) * factor);
    if (!ScaledSizeFits(w, h)) {
        Logger::Log("Image - scaled size out of range" + (source.empty() ? "" : ": " + source), Logger::Error);
        cairoData.reset();
        return false;
    }
    type = TypeCairo;
    // The record has to exist before ApplyScale runs, because that call takes the target size from
    // it.
    info = MakeInfo(static_cast<uint32_t>(w), static_cast<uint32_t>(h), factor);
    ApplyScale(factor);
    return true;
}

sk_sp<SkImage> Image::ReadSkiaImage(const std::string& url) {
    Clear();
    if (url.empty()) return nullptr;
    size_t pos = url.find("file://");
    if (pos == std::string::npos) {
        Logger::Log("Image - only image type file is supported", Logger::Error);
        return nullptr;
    }
    std::string path = url.substr(pos + 7);
    Logger::Log("Image - read file: " + path, Logger::Debug);
    auto codec = SkCodec::MakeFromData(SkData::MakeFromFileName(path.c_str()));
    if (!codec) {
        Logger::Log("Image - read file error: file not found", Logger::Warning);
        return nullptr;
    }
    auto [image, result] = codec->getImage();
    // Anything short of full success is refused, including a truncated file for which the codec
    // still delivers a partial image.
    if (result != SkCodec::kSuccess || !image) {
        Logger::Log(std::string("Image - read file error: ") + SkCodec::ResultToString(result), Logger::Warning);
        return nullptr;
    }
    return image;
}

bool Image::LoadSkia(const std::string& url, double scale) {
    auto image = ReadSkiaImage(url);
    if (!image) return false;
    return TakeSkiaFrame(std::move(image), scale, url);
}

bool Image::LoadSkiaFit(const std::string& url, int maxWidth, int maxHeight) {
    auto image = ReadSkiaImage(url);
    if (!image || image->width() <= 0 || image->height() <= 0) return false;
    double rw = static_cast<double>(maxWidth) / image->width();
    double rh = static_cast<double>(maxHeight) / image->height();
    // The smaller ratio wins, so both sides fit: 800 x 600 into 400 x 400 gives 0.5 and 0.667,
    // hence 400 x 300. A picture smaller than the box is enlarged.
    return TakeSkiaFrame(std::move(image), rw > rh ? rh : rw, url);
}

bool Image::TakeSkiaFrame(sk_sp<SkImage> image, double factor, const std::string& source) {
    double w = std::trunc(image->width() * factor);
    double h = std::trunc(image->height() * factor);
    if (!ScaledSizeFits(w, h)) {
        // Nothing has been stored at this point, so a refused picture leaves the earlier Skia
        // holder as it was.
        Logger::Log("Image - scaled size out of range: " + HttpManager::RedactCredentials(source), Logger::Error);
        return false;
    }
    auto data = std::make_shared<ImageDataSkia>();
    data->AddFrame(std::move(image));
    skiaData = data;
    type = TypeSkia;
    info = MakeInfo(static_cast<uint32_t>(w), static_cast<uint32_t>(h), factor);
    ApplyScale(factor);
    return true;
}

bool Image::Load(const std::string& url, bool swap, bool useCache, double scale, const std::atomic<bool>* stop) {
    Clear();
    if (url.empty()) return false;
    size_t pos = url.find("file://");
    if (pos != std::string::npos) {
        std::string path = url.substr(pos + 7);
        Logger::Log("Image - read file: " + path, Logger::Debug);
        // An .ovl file holds a single frame, so caching a GIF would lose its animation.
        if (!useCache || path.find("/usr/local/") != std::string::npos || path.find(".gif") != std::string::npos ||
            path.find("/var/spool/storage/NetworkShare/") != std::string::npos) {
            return LoadFile(path, scale);
        }
        Logger::Log("Image - read cache", Logger::Debug);
        if (ReadCache(path, swap, scale)) return true;
        Logger::Log("Image - read from file", Logger::Debug);
        if (!LoadFile(path, scale)) return false;
        Logger::Log("Image - save cache", Logger::Debug);
        // The result is ignored on purpose of the flow: when writing fails, the type is still
        // cairo and the decoded frames can be shown from memory.
        WriteCache(path, swap);
        return true;
    }

    Logger::Log("Image - download file from: " + HttpManager::RedactCredentials(url), Logger::Debug);
    std::shared_ptr<HttpManager::Response> reply =
        HttpManager::Get(url, "", 10, HttpManager::AbortWhenSet(stop), CairoUtils::kMaxPictureBytes);
    if (!reply || reply->bodyTooLarge) return false;
    const HttpManager::Response& response = *reply;
    if (response.status < 200 || response.status > 299) {
        Logger::Log("Download image error: " + HttpManager::BodyForLog(response.body), Logger::Error);
        return false;
    }
    // The first Content-Type line decides; a parameter after the type means DevIL.
    bool gif = false;
    for (const std::string& line : response.headers) {
        std::string name, value;
        HttpManager::ParseHeader(line, name, value);
        // Lines without a colon, such as the status line, are skipped. Header names are
        // case-insensitive in HTTP, hence the lower-case comparison.
        if (line.find(':') == std::string::npos || StringUtils::ToLowerCopy(name) != "content-type") continue;
        gif = value == "image/gif";
        break;
    }
    // LoadMemory takes its length as an int, so a larger body would not survive the cast.
    if (response.body.size() > 0x7fffffff) return false;
    return LoadMemory(reinterpret_cast<const unsigned char*>(response.body.data()),
                      static_cast<int>(response.body.size()), gif, scale);
}

// The extension is dropped, so logo.png and logo.jpg share one pair. The file name in the stamp
// tells them apart.
std::string Image::InfoPath(const std::string& sourcePath) {
    std::string dir, name, ext;
    FileUtils::SplitPath(sourcePath, dir, name, ext);
    return dir + name + ".info";
}

std::string Image::OvlPath(const std::string& sourcePath) {
    std::string dir, name, ext;
    FileUtils::SplitPath(sourcePath, dir, name, ext);
    return dir + name + ".ovl";
}

bool Image::ReadCache(const std::string& sourcePath, bool swap, double scale) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    std::string infoPath = InfoPath(sourcePath);
    std::string ovlPath = OvlPath(sourcePath);
    if (FileUtils::GetFileSize(infoPath) <= 0 || FileUtils::GetFileSize(ovlPath) <= 0) return false;
    std::string text = FileUtils::ReadFile(infoPath);
    if (text.empty()) return false;

    auto parsed = std::make_shared<ImageInfo>();
    parsed->Parse(text);
    info = parsed;

    // The sixth line names the source the pair was made from.
    std::vector<std::string> lines;
    StringUtils::Split(text, '\n', lines);
    std::string stamp = SourceStamp(sourcePath);
    // WriteCache ends the file with the stamp and no newline, so the sixth line can be compared
    // exactly.
    bool sameSource = lines.size() >= 6 && !stamp.empty() && lines[5] == stamp;

    // The checks run from cheap to costly: OvlMatches opens the pixel file and is reached once
    // everything else agrees. A scale of 0.5 compares as 50000 on both sides.
    bool trusted = parsed->width != 0 && parsed->height != 0 && parsed->scale > 0 && parsed->version == 2 &&
                   static_cast<int32_t>(parsed->scale * 100000) == static_cast<int32_t>(scale * 100000) &&
                   parsed->swap == swap && sameSource && OvlMatches(ovlPath, parsed->width, parsed->height);
    if (!trusted) {
        info.reset();
        return false;
    }
    type = TypeCache;
    filePath = ovlPath;
    return true;
}

bool Image::WriteCache(const std::string& sourcePath, bool swap) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    std::string infoPath = InfoPath(sourcePath);
    std::string ovlPath = OvlPath(sourcePath);
    // Needs the frames and record left by a successful LoadFile. Just the first frame is written.
    if (!info || !cairoData || cairoData->frames.empty()) return false;
    info->swap = swap;
    cairo_surface_t* frame = cairoData->frames[0];
    // The .ovl goes first, so an .info never describes pixels that are not there.
    if (!CairoUtils::WriteOvl(ovlPath, frame, swap)) {
        // An .info left from an earlier run must not stay beside pixels that were not written.
        std::remove(infoPath.c_str());
        return false;
    }
    std::string stamp = SourceStamp(sourcePath);
    if (!FileUtils::WriteFile(infoPath, info->ToString() + "\n" + stamp, false)) {
        std::remove(infoPath.c_str());
        return false;
    }
    // From here the pixels are read from the file at display time, so the decoded frames can be
    // released.
    type = TypeCache;
    filePath = ovlPath;
    cairoData.reset();
    return true;
}
