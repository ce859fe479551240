/*
 * Decodes JPEG frames from a WebSocket client or an MJPEG stream, redraws them as configured and
 * shows the result as an overlay. ParseConfiguration has to succeed before Run, which picks the
 * WebSocket or the stream loop by source_type. In the stream loop the receiver's callbacks feed
 * the parser and queue the frames it cuts, while the worker takes them off, draws them with
 * DrawFrame and positions them with Place. Both sides meet at the queue and streamRefused, under
 * queueMutex. FetchMjpegFrame uses the same parser, queue and callbacks for a single frame, so it
 * cannot run beside the stream loop.
 */
#include "services/pipOverlay.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "services/baseball/drawerFrame.h"
#include "services/httpStreamReceiver.h"
#include "services/serviceConfig.h"
#include "skia/skia.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/stringUtils.h"

using namespace ServiceConfig;

namespace {

constexpr char kLogPrefix[] = "PipOverlay - ";

void logWarning(const std::string& text) { Logger::Log(kLogPrefix + text, Logger::Warning); }

// The corners of a "dewarping" object: only when "enabled" is true and
// "rectangle" an array; elements that are not two numbers are skipped.
std::vector<SkPoint> dewarpCorners(const rapidjson::Value& config, float& correction) {
    // Set before the early returns, so the caller gets a defined value even when dewarping is off.
    correction = 0;
    std::vector<SkPoint> corners;
    const auto member = config.FindMember("dewarping");
    if (member == config.MemberEnd() || !member->value.IsObject()) return corners;
    const rapidjson::Value& dewarping = member->value;
    const auto enabled = dewarping.FindMember("enabled");
    const auto rectangle = dewarping.FindMember("rectangle");
    // Needs the JSON value true itself: a 1 or the string "true" leaves dewarping off. The number
    // of corners that remain is not checked here; the list goes on to
    // DewarpTransform::FromConfiguration as it is.
    if (enabled == dewarping.MemberEnd() || !enabled->value.IsTrue() || rectangle == dewarping.MemberEnd() ||
        !rectangle->value.IsArray()) {
        return corners;
    }
    for (const rapidjson::Value& point : rectangle->value.GetArray()) {
        if (point.IsArray() && point.Size() == 2 && point[0].IsNumber() && point[1].IsNumber()) {
            corners.push_back({static_cast<float>(point[0].GetDouble()), static_cast<float>(point[1].GetDouble())});
        }
    }
    correction = GetFloatOr(dewarping, "aspectRatioCorrection", 0.0f);
    return corners;
}

}  // namespace

PipOverlay::Times& PipOverlay::times() {
    static Times t;
    return t;
}

PipOverlay::PipOverlay(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex)
    : Service(id, customName, kServicePip, cameras, zIndex),
      QueuedWebSocketFeed(FrameReplacement::kEveryWaitingFrame),
      parser(times().repeatedLogInterval),
      framesDroppedLog(times().repeatedLogInterval) {}

// Stops here and not in the base destructor: the worker uses the parser, the dewarping transform
// and other members of this class, which are gone once this destructor has finished.
PipOverlay::~PipOverlay() { PipOverlay::Stop(false); }

// The request is made before the wake-up because the waits test IsStopRequested(): a worker woken
// earlier would find nothing to do and sleep again. The base class comes last, when the worker can
// already see the request.
void PipOverlay::Stop(bool keepOverlays) {
    RequestStop();
    WakeWorker();
    Service::Stop(keepOverlays);
}

bool PipOverlay::ParseConfiguration(const rapidjson::Value& config) {
    try {
        pos_x = GetInt(config, "pos_x");
        pos_y = GetInt(config, "pos_y");
        width = GetInt(config, "width");
        height = GetInt(config, "height");
        coordSystem = GetString(config, "coordSystem");
        const std::string previousSource = source_type;
        source_type = GetStringOr(config, "source_type", "ws");
        scale = GetFloatOr(config, "scale", 1.0f);
        borderWidth = GetIntOr(config, "borderWidth", 0);
        borderColor = toSkColor(parseColor(GetStringOr(config, "borderColor", "")));
        // The remainder keeps the sign of the configured value: 450 becomes 90 and -450 becomes
        // -90. It must be known before the transform below is built, since the turn is part of
        // that transform and DrawFrame does not rotate by itself.
        rotate = GetIntOr(config, "rotate", 0) % 360;
        float correction = 0;
        std::vector<SkPoint> corners = config.IsObject() ? dewarpCorners(config, correction) : std::vector<SkPoint>{};
        dewarp = DewarpTransform::FromConfiguration(std::move(corners), correction, rotate);
        // Tells Run to take the former source's picture away. At the first configuration
        // source_type was still empty, so the flag is set then as well, even for "ws".
        sourceChanged = source_type != previousSource;
        // Just the chosen source's settings are read; those of the other sources keep their former
        // values and need not be present.
        if (source_type == "axis_camera") {
            fps = GetInt(config, "fps");
            compression = GetInt(config, "compression");
            camera_ip = GetString(config, "camera_ip");
            camera_port = GetInt(config, "camera_port");
            camera_user = GetString(config, "camera_user");
            camera_pass = GetString(config, "camera_pass");
            camera_width = GetInt(config, "camera_width");
            camera_height = GetInt(config, "camera_height");
            camera_view_area = GetString(config, "camera_view_area");
            camera_overlay_params = GetStringOr(config, "camera_overlay_params", "");
        } else if (source_type == "mjpeg_url") {
            mjpeg_url = GetString(config, "mjpeg_url");
        } else if (source_type != "ws") {
            // Caught a few lines below, so an unknown source ends like a missing setting: logged,
            // feed closed, false returned.
            throw ConfigError("Invalid source type specified");
        }
    } catch (const ConfigError& error) {
        Logger::Log(std::string("Invalid Picture In Picture service configuration: ") + error.what(), Logger::Error);
        // Makes AcceptsFeed() turn WebSocket clients away after a failed configuration, whatever
        // the source was before.
        webSocketSource.store(false);
        return false;
    }
    webSocketSource.store(source_type == "ws");
    return true;
}

// Splits at "=" and "&" alike and pairs the pieces by position: "text=1&color=red" gives
// "&text=1&color=red". A last piece without a partner is dropped, so "a=1&b" gives "&a=1". The
// leading "&" lets StreamUrl append the result to a query that already has parameters.
std::string PipOverlay::BuildOverlayParams(const std::string& text) {
    if (text.empty()) return {};
    std::vector<std::string> pieces;
    StringUtils::SplitAny(text, "=&", pieces);
    std::string out;
    if (pieces.size() < 2) return out;
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        out += "&" + HttpManager::UrlEncode(pieces[i]) + "=" + HttpManager::UrlEncode(pieces[i + 1]);
    }
    return out;
}

// Each part is encoded by itself, so an "@", ":" or "/" in the user name or password cannot be
// taken for a separator of the address. The result contains the camera password and must stay out
// of the log.
std::string PipOverlay::StreamUrl() const {
    if (source_type != "axis_camera") return mjpeg_url;
    auto enc = [](const std::string& text) { return HttpManager::UrlEncode(text); };
    return "http://" + enc(camera_user) + ":" + enc(camera_pass) + "@" + enc(camera_ip) + ":" +
           enc(std::to_string(camera_port)) + "/axis-cgi/mjpg/video.cgi?resolution=" +
           enc(std::to_string(camera_width)) + "x" + enc(std::to_string(camera_height)) +
           "&camera=" + enc(camera_view_area) + "&compression=" + enc(std::to_string(static_cast<unsigned>(compression))) +
           "&fps=" + enc(std::to_string(static_cast<unsigned>(fps))) + BuildOverlayParams(camera_overlay_params);
}

// ---- Drawing ----

std::shared_ptr<Image> PipOverlay::DrawFrame(const QueueData& item) {
    // The item outlives the drawing: decode its bytes in place.
    sk_sp<SkData> data =
        SkData::MakeWithProc(item.data.data(), item.data.size(), [](const void*, void*) {}, nullptr);
    SkCodec::Result result = SkCodec::kSuccess;
    // Cleared for every frame, so it is true after a null result only if this very frame was
    // refused as too large at an already reported size.
    silentRefusal = false;
    std::unique_ptr<SkCodec> codec = SkJpegDecoder::Decode(data, &result);
    if (!codec || result != SkCodec::kSuccess) {
        // A missing codec can come with a result that still says success; the log line would then
        // report a success as an error.
        if (result == SkCodec::kSuccess) result = SkCodec::kInvalidInput;
        logWarning(std::string("jpeg decompress error: ") + SkCodec::ResultToString(result));
        return nullptr;
    }
    // The decoder allocates whatever the header declares: a few hundred
    // bytes can ask for a gigabyte. Nothing larger than an overlay can show
    // is decoded.
    const SkImageInfo declared = codec->getInfo();
    if (!CairoUtils::PictureSizeAllowed(declared.width(), declared.height())) {
        // A source that keeps sending such pictures is reported once, not at
        // every frame.
        const std::pair<int, int> size{declared.width(), declared.height()};
        // Compares with the last refused size alone: the same size twice in a row is logged once,
        // while two refused sizes taking turns are logged at every change.
        silentRefusal = size == refusedSize;
        refusedSize = size;
        if (!silentRefusal) {
            logWarning("jpeg decompress error: " + CairoUtils::PictureTooLargeText(size.first, size.second));
        }
        return nullptr;
    }
    auto [decoded, imageResult] = codec->getImage();
    if (imageResult != SkCodec::kSuccess || !decoded) {
        if (imageResult == SkCodec::kSuccess) imageResult = SkCodec::kInternalError;
        logWarning(std::string("jpeg decompress error: ") + SkCodec::ResultToString(imageResult));
        return nullptr;
    }
    int w = decoded->width();
    int h = decoded->height();
    sk_sp<SkImage> picture = decoded;
    // With nothing to change, the decoded picture is passed on without a second surface. The
    // comparison of picture with decoded further down depends on this.
    if (dewarp.IsEnabled() || scale != 1.0f || rotate != 0 || borderWidth != 0) {
        double sourceWidth = w;
        double sourceHeight = h;
        if (dewarp.IsEnabled()) {
            // Has to come before GetOutputSize() and GetMatrix(), which answer for the frame size
            // given here; a stream may change its size between frames.
            dewarp.Update(w, h);
            const auto [ow, oh] = dewarp.GetOutputSize();
            sourceWidth = std::trunc(ow);
            sourceHeight = std::trunc(oh);
        }
        // Worked out wide: a configured scale or border of any size gives a
        // size the surface refuses, never an overflow.
        const double outWidth = std::trunc(static_cast<double>(static_cast<float>(sourceWidth) * scale)) +
                                2.0 * borderWidth;
        // The border is added after scaling and is itself not scaled: 480 rows at scale 0.5 with a
        // border of 4 give 240 + 8 = 248.
        const double outHeight = std::trunc(static_cast<double>(static_cast<float>(sourceHeight) * scale)) +
                                 2.0 * borderWidth;
        // Tested while still double, because converting a value outside the range of int is
        // undefined. Infinite and NaN sizes fail here too.
        const bool fits = std::isfinite(outWidth) && std::isfinite(outHeight) && outWidth >= 1 && outHeight >= 1 &&
                          outWidth <= kSkMaxRasterSide && outHeight <= kSkMaxRasterSide;
        sk_sp<SkSurface> surface =
            fits ? SkSurfaces::Raster(SkImageInfo::Make(static_cast<int>(outWidth), static_cast<int>(outHeight),
                                                        kBGRA_8888_SkColorType, kPremul_SkAlphaType))
                 : nullptr;
        if (!surface) {
            Logger::Log(std::string(kLogPrefix) + "cannot allocate memory for the output image", Logger::Error);
            return nullptr;
        }
        SkCanvas* canvas = surface->getCanvas();
        // Canvas calls act on points in reverse order: dewarping first, in source pixels, then the
        // scale, then this shift in output pixels. Without dewarping, scale 0.5 and border 4 take
        // source point (100, 50) to (54, 29).
        canvas->translate(static_cast<float>(borderWidth), static_cast<float>(borderWidth));
        canvas->scale(scale, scale);
        if (dewarp.IsEnabled()) {
            const std::shared_ptr<SkMatrix> matrix = dewarp.GetMatrix();
            if (!matrix) {
                Logger::Log(std::string(kLogPrefix) + "cannot compute dewarping transformation from the given points",
                            Logger::Error);
                return nullptr;
            }
            canvas->concat(*matrix);
        }
        canvas->drawImage(decoded, 0, 0);
        if (borderWidth != 0) {
            const float b = static_cast<float>(borderWidth);
            SkPaint paint;
            paint.setStyle(SkPaint::kStroke_Style);
            paint.setStrokeWidth(b);
            paint.setColor(borderColor);
            // Replaces what lies beneath instead of blending with it, so a half-transparent border
            // does not show parts of the picture that reach into its band.
            paint.setBlendMode(SkBlendMode::kSrc);
            canvas->resetMatrix();
            // A stroke is centred on its path, so the path runs half a border inside the edge. For
            // an output 328 wide and a border of 4 it goes from 2 to 326, and the stroke covers 0
            // to 4 and 324 to 328. The matrix was reset because these are output pixels.
            canvas->drawRect(SkRect::MakeLTRB(b / 2, b / 2, static_cast<float>(outWidth - b + b / 2),
                                              static_cast<float>(outHeight - b + b / 2)),
                             paint);
        }
        picture = surface->makeImageSnapshot();
    }
    refusedSize = {};
    auto image = std::make_shared<Image>();
    // The output surface holds premultiplied colour (a half-transparent
    // border), which the camera must get divided back; a decoded JPEG is
    // opaque and goes as it is.
    image->SetPremultiplied(picture != decoded);
    image->SetSkiaImage(nullptr, picture);
    return image;
}

// Works out the anchored position again only when the picture's size differs from the cached one;
// the initial -1 makes the first picture differ. The cache does not note the configured position
// or frame size, so it must not outlive a run: both loops start with a new one.
void PipOverlay::Place(const std::shared_ptr<Image>& image, Placement& cache, bool atCorner) {
    const int w = static_cast<int>(image->GetWidth());
    const int h = static_cast<int>(image->GetHeight());
    if (atCorner) {
        // Emptied so that the next anchored picture has its position computed and does not take an
        // old one.
        cache = Placement{};
        ShowImage(image, width, height, -1.0, -1.0);
        return;
    }
    if (w != cache.width || h != cache.height) {
        const auto [px, py] = computeAnchorPosition(anchorFromName(coordSystem), pos_x, pos_y, w, h, width, height);
        cache = {w, h, normalizePosition(px, width, true), normalizePosition(py, height, true)};
    }
    ShowImage(image, width, height, cache.x, cache.y);
}

// ---- Run loops ----

void PipOverlay::Run() {
    if (IsStopRequested()) return;
    refusedSize = {};
    if (sourceChanged) {
        sourceChanged = false;
        // A picture of the former source may still be on screen from the previous run. With an
        // unchanged "ws" source it is left until a new frame replaces it or the client leaves.
        RemoveImage(0);
    }
    if (source_type == "axis_camera" || source_type == "mjpeg_url") {
        RunStream();
    } else {
        RunWebSocket();
    }
}

// Leaves waiting and queueing to RunFeed and supplies the stop test, the drawing and the clean-up
// after a client. The callbacks refer to the local cache, so they must not be used after RunFeed
// returns. A frame that cannot be drawn is skipped here, whereas RunStream gives up the transfer.
void PipOverlay::RunWebSocket() {
    Placement cache;
    RunFeed(kLogPrefix, {[this] { return IsStopRequested(); },
                         [&](const QueueData& frame) {
                             std::shared_ptr<Image> image = DrawFrame(frame);
                             if (image) {
                                 Place(image, cache, fullscreen);
                             } else if (!silentRefusal) {
                                 logWarning("decode image error");
                             }
                         },
                         [this] {
                             // The next client's stream is reported afresh.
                             refusedSize = {};
                             RemoveImage(0);
                         }});
}

void PipOverlay::OnStreamHeader(const std::string& line, void* self) {
    static_cast<PipOverlay*>(self)->parser.OnHeaderLine(line);
}

void PipOverlay::OnStreamData(const std::string& chunk, void* self) {
    auto* pip = static_cast<PipOverlay*>(self);
    // A chunk need not match a frame: it may complete none, one or several, and the callback runs
    // once per frame. The mutex is taken inside it, so the worker is not kept waiting while bytes
    // are parsed.
    const bool parsed = pip->parser.OnBody(chunk.data(), chunk.size(), [pip](std::string&& frame) {
        auto item = std::make_shared<QueueData>();
        item->kind = kFrame;
        item->data = std::move(frame);
        std::lock_guard<std::mutex> lock(pip->queueMutex);
        pip->queue.push_back(std::move(item));
        // Bounded here, not only when the worker takes a frame: a worker held
        // up for long must not find the whole stream waiting.
        pip->DropOldFrames();
        pip->queueCondition.notify_one();
    });
    if (!parsed) {
        std::lock_guard<std::mutex> lock(pip->queueMutex);
        // Further chunks may arrive before the worker has dropped the transfer; the first refusal
        // is enough to wake it.
        if (!pip->streamRefused) {
            pip->streamRefused = true;
            pip->queueCondition.notify_all();
        }
    }
}

void PipOverlay::DropOldFrames() {
    while (queue.size() > kMaxWaitingFrames) {
        queue.pop_front();
        framesDroppedLog.Log(std::string(kLogPrefix) +
                                 "frame dropped. If the problem persists hardware is overloaded. Try to lower FPS.",
                             Logger::Warning);
    }
}

void PipOverlay::OnStreamFinished(void* self) {
    auto* pip = static_cast<PipOverlay*>(self);
    // Taken although nothing is changed: the worker tests its wait condition under this mutex, so
    // the notification cannot fall between that test and its sleep. IsRunning() must already be
    // false at this point, or the worker would sleep on.
    std::lock_guard<std::mutex> lock(pip->queueMutex);
    pip->queueCondition.notify_all();
}

// Keeps one transfer going until a stop is requested. An ended, refused or undrawable stream leads
// back to the top of the loop, where a new transfer starts once the spacing has passed.
void PipOverlay::RunStream() {
    const std::string url = StreamUrl();
    std::unique_ptr<HttpStreamReceiver> receiver;
    bool started = false;
    int64_t lastStart = 0;  // steady milliseconds
    Placement cache;
    const int64_t spacingMs = times().restartSpacing.count();
    // Waits for what is left of the spacing: with 5000 ms and a start 1200 ms ago, 3800 ms.
    // Without it the loop would spin until a restart is due.
    auto restWait = [&] {
        const int64_t rest = spacingMs - (steadyNowMs() - lastStart);
        if (rest > 0) WaitFor(static_cast<int>(rest));
    };
    while (!IsStopRequested()) {
        const int64_t now = steadyNowMs();
        // The first start needs no spacing. It has its own flag because the zero of a steady clock
        // is arbitrary, so lastStart = 0 does not prove that enough time has passed.
        if ((!started || now - lastStart >= spacingMs) && (!receiver || !receiver->IsRunning())) {
            if (receiver) Logger::Log(std::string(kLogPrefix) + "mjpeg stream restarted", Logger::Info);
            // The previous transfer has ended (or was stopped): no callback
            // can touch the parser while it is reset.
            receiver.reset();
            parser.Reset();
            ClearQueue();
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                streamRefused = false;
            }
            RemoveImage(0);
            receiver = std::make_unique<HttpStreamReceiver>(url, &PipOverlay::OnStreamHeader,
                                                            &PipOverlay::OnStreamData, &PipOverlay::OnStreamFinished,
                                                            this, kConnectTimeoutSeconds);
            started = true;
            lastStart = now;
        }
        if (!receiver) {
            restWait();
            continue;
        }
        std::shared_ptr<QueueData> item;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [&] {
                return IsStopRequested() || !receiver->IsRunning() || !queue.empty() || streamRefused;
            });
            if (IsStopRequested()) break;
            if (streamRefused) {
                // Not MJPEG: the transfer goes, and the stream starts anew
                // by the spacing rule.
                lock.unlock();
                // Dropped after the mutex is released: a callback of this transfer may be waiting
                // for that mutex, and ending the transfer while holding it could block both
                // threads.
                receiver.reset();
                continue;
            }
            // Also reached when the transfer has ended, so frames queued before its end are still
            // drawn.
            if (!queue.empty()) {
                DropOldFrames();
                item = std::move(queue.front());
                queue.pop_front();
            }
        }
        // The transfer has ended and its frames are used up. The last picture stays on screen
        // until the restart removes it.
        if (!item) {
            restWait();
            continue;
        }
        std::shared_ptr<Image> image = DrawFrame(*item);
        if (!image) {
            // Stops the transfer; the stream starts anew by the spacing rule.
            receiver.reset();
            continue;
        }
        Place(image, cache, false);
    }
    receiver.reset();
}

std::optional<std::string> PipOverlay::FetchMjpegFrame(const std::string& url, TargetGuard* guard) {
    parser.Reset();
    ClearQueue();
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        streamRefused = false;
    }
    HttpStreamReceiver receiver(url, &PipOverlay::OnStreamHeader, &PipOverlay::OnStreamData,
                                &PipOverlay::OnStreamFinished, this, kConnectTimeoutSeconds, guard);
    std::optional<std::string> frame;
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        // Returns at the time limit as well, so the queue is looked at afterwards, not the reason
        // for waking. A frame that arrived before the stream ended or was refused still counts;
        // after a stop request it does not.
        queueCondition.wait_for(lock, times().fetchTimeLimit, [&] {
            return !queue.empty() || IsStopRequested() || !receiver.IsRunning() || streamRefused;
        });
        if (!IsStopRequested() && !queue.empty()) frame = queue.front()->data;
    }
    if (!frame) Logger::Log(std::string(kLogPrefix) + "no mjpeg frame received", Logger::Warning);
    return frame;
}
