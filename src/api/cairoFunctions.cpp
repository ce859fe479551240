/*
 * Runs the drawing commands a client sends over its DrawingConnection, each a JSON request with an
 * optional binary payload, on real cairo objects. Dispatch wraps the request in a Call and looks
 * the command up among the plain mirrors of cairo functions, then among the handlers with logic of
 * their own. Surfaces, contexts, matrices and fonts are stored in the connection under generated
 * names, which the client passes back in later calls. A handler checks its parameters before
 * reading them, asks the connection for room before it makes an object, and sends its own reply or
 * error.
 */
#include "api/cairoFunctions.h"

#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "api/drawingConnection.h"
#include "appContext.h"
#include "services/scripterOverlay.h"
#include "services/serviceManager.h"
#include "utils/fileUtils.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/rootPath.h"
#include "utils/stringUtils.h"

namespace CairoFunctions {

namespace {

using P = ParamType;
using Params = const rapidjson::Value&;

// One request while it is being handled. It holds references and a bare pointer and owns nothing,
// so it must not outlive the Dispatch call that made it. The accessors read a parameter by index
// without testing its type; check or CheckParams has to succeed first.
struct Call {
    DrawingConnection& connection;
    int32_t callId;
    const rapidjson::Value& request;
    const unsigned char* payload;
    // Zero means that the request came without binary data; uploadBytes then looks for base64
    // text.
    size_t payloadLength;

    Params params() const { return request["params"]; }
    // Built from pointer and length, so a zero byte inside the text is kept and later checks can
    // see it.
    std::string text(unsigned i) const { return {params()[i].GetString(), params()[i].GetStringLength()}; }
    double number(unsigned i) const { return params()[i].GetDouble(); }
    int integer(unsigned i) const { return params()[i].GetInt(); }
    void ok() const { connection.SendMessage(callId, "OK"); }
    // Returns nothing, so that a handler can send the error and leave in one statement.
    void error(const std::string& message) const { connection.SendError(callId, message); }
    // The check's text, ": " and the signature; false when the check failed.
    bool check(const std::vector<ParamType>& types, const char* signature) const {
        // An empty result means success. Otherwise the reply joins reason and signature, such as
        // "Not enough input parameters: cairo_scale(cairo_t *cr, double sx, double sy)". The error
        // is then already sent, and the caller only has to return.
        const std::string failed = CheckParams(request, types);
        if (failed.empty()) return true;
        error(failed + ": " + signature);
        return false;
    }
    // cairo drops every later call on a context given half a character, so
    // such texts are refused instead.
    bool validUtf8(unsigned i) const {
        // With an explicit length GLib also refuses a zero byte inside the text, so a text that
        // passes is not cut short when it is handed on as a C string.
        if (g_utf8_validate(params()[i].GetString(), params()[i].GetStringLength(), nullptr)) return true;
        error("Invalid input data: text is not valid UTF-8");
        return false;
    }
};

// Largest box height for fitted text: no surface is taller.
constexpr int kMaxTextBoxHeight = CairoUtils::kMaxSurfaceSide;

// Largest scale of a font on its target, in pixels per em. FreeType refuses
// sizes past its own limit, and cairo then marks the font face itself as
// failed: every context of every service using the same font bytes (the font
// cache shares them) would draw no text until the program restarts.
constexpr double kMaxFontScale = 2.0 * CairoUtils::kMaxSurfaceSide;

// Whether text at this font size (the context's own font matrix when
// negative) stays within kMaxFontScale after the context's transformation;
// the error reply when not.
bool fontScaleFits(const Call& c, cairo_t* cr, double fontSize = -1) {
    cairo_matrix_t font, ctm, scale;
    if (fontSize >= 0) {
        cairo_matrix_init_scale(&font, fontSize, fontSize);
    } else {
        cairo_get_font_matrix(cr, &font);
    }
    cairo_get_matrix(cr, &ctm);
    // cairo applies the first matrix first, so this is the font size followed by the context's
    // transformation: size 100 under a scale of 3 gives 300 pixels per em. Testing the size alone
    // would miss text enlarged by cairo_scale or cairo_set_matrix.
    cairo_matrix_multiply(&scale, &font, &ctm);
    // The lengths of the transformed unit vectors bound both scale factors
    // cairo hands FreeType. NaN fails the comparison and is refused too.
    if (std::hypot(scale.xx, scale.yx) <= kMaxFontScale && std::hypot(scale.xy, scale.yy) <= kMaxFontScale)
        return true;
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.0f", kMaxFontScale);
    c.error(std::string("Invalid input data: font scale larger than ") + limit);
    return false;
}

// SendVar is given finished JSON, as the object from textExtents shows, so a name needs its quotes
// here. Nothing is escaped; use it for the names generated in this code, not for client text.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// A copy of the frames for the camera: the overlay output converts shown
// frames in place, and the client may go on drawing on its surface.
std::shared_ptr<ImageDataCairo> copyFrames(const ImageDataCairo& source) {
    // Returns null when a surface cannot be created; the callers report that as an error instead
    // of showing part of the frames.
    auto copy = std::make_shared<ImageDataCairo>();
    for (size_t i = 0; i < source.frames.size(); ++i) {
        cairo_surface_t* from = source.frames[i];
        // Drawing still pending in cairo has to reach the pixel memory before it is read directly.
        cairo_surface_flush(from);
        const cairo_format_t format = cairo_image_surface_get_format(from);
        const int width = cairo_image_surface_get_width(from);
        const int height = cairo_image_surface_get_height(from);
        cairo_surface_t* to = cairo_image_surface_create(format, width, height);
        if (cairo_surface_status(to) != CAIRO_STATUS_SUCCESS) {
            // This surface has not been handed to the copy yet, so it is released here.
            cairo_surface_destroy(to);
            return nullptr;
        }
        cairo_surface_flush(to);
        const int fromStride = cairo_image_surface_get_stride(from);
        const int toStride = cairo_image_surface_get_stride(to);
        const unsigned char* in = cairo_image_surface_get_data(from);
        unsigned char* out = cairo_image_surface_get_data(to);
        if (in && out) {
            // Row by row, because the two surfaces need not have the same stride; the smaller one
            // limits the copy so that neither row is overrun.
            for (int row = 0; row < height; ++row)
                std::memcpy(out + size_t(row) * toStride, in + size_t(row) * fromStride,
                            size_t(std::min(fromStride, toStride)));
        }
        // Tells cairo that the pixels were changed behind its back, so that it does not go on with
        // an older cached state.
        cairo_surface_mark_dirty(to);
        // The list of delays may be shorter than the list of frames; a frame without one gets 0.
        copy->AddFrame(to, i < source.delays.size() ? source.delays[i] : 0);
    }
    return copy;
}

// The sum over all frames, as an animation costs memory for each: three frames of 100 x 50 count
// 15000. The sides are widened before multiplying so that the product cannot overflow an int.
uint64_t pixelsOf(const ImageDataCairo& data) {
    uint64_t pixels = 0;
    for (cairo_surface_t* frame : data.frames)
        pixels += uint64_t(cairo_image_surface_get_width(frame)) * uint64_t(cairo_image_surface_get_height(frame));
    return pixels;
}

// ---------------------------------------------------------------- plain mirrors

using Mirror = std::function<void(cairo_t*, const Call&)>;

// A command that only passes its numbers on to one cairo function. The context name is parameter 0
// and is not listed in types, so the command's own values start at index 1.
struct MirrorCommand {
    std::vector<ParamType> types;  // after the context name
    const char* signature;
    Mirror call;
};

// Built once, on first use. A new entry must list a type for every index its function reads, since
// runMirror checks nothing beyond that list. Font size and scale pass through here unlimited;
// fontScaleFits judges their combined effect when text is drawn or measured.
const std::map<std::string, MirrorCommand>& mirrors() {
    static const std::map<std::string, MirrorCommand> table = {
        {"cairo_rectangle",
         {{P::Number, P::Number, P::Number, P::Number},
          "cairo_rectangle(cairo_t *cr, double x, double y, double width, double height)",
          [](cairo_t* cr, const Call& c) { cairo_rectangle(cr, c.number(1), c.number(2), c.number(3), c.number(4)); }}},
        {"cairo_move_to",
         {{P::Number, P::Number}, "cairo_move_to(cairo_t *cr, double x, double y)",
          [](cairo_t* cr, const Call& c) { cairo_move_to(cr, c.number(1), c.number(2)); }}},
        {"cairo_line_to",
         {{P::Number, P::Number}, "cairo_line_to(cairo_t *cr, double x, double y)",
          [](cairo_t* cr, const Call& c) { cairo_line_to(cr, c.number(1), c.number(2)); }}},
        {"cairo_new_sub_path",
         {{}, "cairo_new_sub_path(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_new_sub_path(cr); }}},
        {"cairo_close_path",
         {{}, "cairo_close_path(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_close_path(cr); }}},
        {"cairo_arc",
         {{P::Number, P::Number, P::Number, P::Number, P::Number},
          "cairo_arc(cairo_t *cr, double xc, double yc, double radius, double angle1, double angle2)",
          [](cairo_t* cr, const Call& c) {
              cairo_arc(cr, c.number(1), c.number(2), c.number(3), c.number(4), c.number(5));
          }}},
        {"cairo_save", {{}, "cairo_save(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_save(cr); }}},
        {"cairo_restore", {{}, "cairo_restore(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_restore(cr); }}},
        {"cairo_set_source_rgb",
         {{P::Number, P::Number, P::Number}, "cairo_set_source_rgb(cairo_t *cr, double red, double green, double blue)",
          [](cairo_t* cr, const Call& c) { cairo_set_source_rgb(cr, c.number(1), c.number(2), c.number(3)); }}},
        {"cairo_set_source_rgba",
         {{P::Number, P::Number, P::Number, P::Number},
          "cairo_set_source_rgba(cairo_t *cr, double red, double green, double blue, double alpha)",
          [](cairo_t* cr, const Call& c) {
              cairo_set_source_rgba(cr, c.number(1), c.number(2), c.number(3), c.number(4));
          }}},
        {"cairo_fill", {{}, "cairo_fill(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_fill(cr); }}},
        {"cairo_stroke", {{}, "cairo_stroke(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_stroke(cr); }}},
        {"cairo_set_line_width",
         {{P::Number}, "cairo_set_line_width(cairo_t *cr, double width)",
          [](cairo_t* cr, const Call& c) { cairo_set_line_width(cr, c.number(1)); }}},
        {"cairo_paint", {{}, "cairo_paint(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_paint(cr); }}},
        {"cairo_clip", {{}, "cairo_clip(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_clip(cr); }}},
        {"cairo_reset_clip",
         {{}, "cairo_reset_clip(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_reset_clip(cr); }}},
        {"cairo_translate",
         {{P::Number, P::Number}, "cairo_translate(cairo_t *cr, double tx, double ty)",
          [](cairo_t* cr, const Call& c) { cairo_translate(cr, c.number(1), c.number(2)); }}},
        {"cairo_scale",
         {{P::Number, P::Number}, "cairo_scale(cairo_t *cr, double sx, double sy)",
          [](cairo_t* cr, const Call& c) { cairo_scale(cr, c.number(1), c.number(2)); }}},
        {"cairo_rotate",
         {{P::Number}, "cairo_rotate(cairo_t *cr, double angle)",
          [](cairo_t* cr, const Call& c) { cairo_rotate(cr, c.number(1)); }}},
        {"cairo_identity_matrix",
         {{}, "cairo_identity_matrix(cairo_t *cr)", [](cairo_t* cr, const Call&) { cairo_identity_matrix(cr); }}},
        {"cairo_set_font_size",
         {{P::Number}, "cairo_set_font_size(cairo_t *cr, double size)",
          [](cairo_t* cr, const Call& c) { cairo_set_font_size(cr, c.number(1)); }}},
    };
    return table;
}

void runMirror(const Call& c, const MirrorCommand& mirror) {
    // The context name goes in front of the command's own types: cairo_move_to is checked as
    // string, number, number.
    std::vector<ParamType> types = {P::String};
    types.insert(types.end(), mirror.types.begin(), mirror.types.end());
    if (!c.check(types, mirror.signature)) return;
    cairo_t* cr = c.connection.FindCairo(c.text(0));
    if (!cr) return c.error("Cairo not found");
    mirror.call(cr, c);
    c.ok();
}

// ------------------------------------------------------------ other commands

void writeText(const Call& c) {
    static const char* kSignature =
        "write_text(cairo_t *cr, const char * text, const int x, const int y, const int width, const int height, "
        "const char *align[, const char *textFitMethod]) : align = A_LEFT,A_RIGHT,A_CENTER, : textFitMethod = "
        "TFM_SCALE,TFM_TRUNCATE";
    const std::vector<ParamType> seven = {P::String, P::String, P::Int, P::Int, P::Int, P::Int, P::String};
    std::vector<ParamType> eight = seven;
    eight.push_back(P::String);
    // The longer form is tried first and silently, since failing it is no error yet. CheckParams
    // ignores surplus parameters, so a request whose eighth value is not a string still passes as
    // the seven parameter form and is drawn with fit 0.
    const bool withFit = CheckParams(c.request, eight).empty();
    if (!withFit && !c.check(seven, kSignature)) return;
    cairo_t* cr = c.connection.FindCairo(c.text(0));
    if (!cr) return c.error("Cairo not found");
    if (!c.validUtf8(1)) return;
    // Fitting works on the whole text, and no box shows more than this.
    if (CairoUtils::CharacterCount(c.text(1)) > CairoUtils::kMaxTextCharacters)
        return c.error("Invalid input data: text longer than " + std::to_string(CairoUtils::kMaxTextCharacters) +
                       " characters");
    // Fitting starts at the box height and only goes down from there.
    const int height = std::min(c.integer(5), kMaxTextBoxHeight);
    // The box height is the largest size that fitting tries, so it stands for the font size here.
    // A negative height is raised to 0, because a negative size would make fontScaleFits test the
    // context's own font matrix instead.
    if (!fontScaleFits(c, cr, std::max(height, 0))) return;
    const int align = CairoUtils::GetAlign(c.text(6));
    const int fit = withFit ? CairoUtils::GetTextFitMode(c.text(7)) : 0;
    CairoUtils::DrawTextFitted(cr, c.text(1), c.integer(2), c.integer(3), c.integer(4), height, align, fit);
    c.ok();
}

// The lookup by kind comes before Erase, which takes just a name: without it this command could
// remove a surface or a context. The other destroy commands keep the same order.
void matrixDestroy(const Call& c) {
    if (!c.check({P::String}, "matrix_destroy(cairo_matrix_t *matrix)")) return;
    if (!c.connection.FindMatrix(c.text(0))) return c.error("Surface not found");
    c.connection.Erase(c.text(0));
    c.ok();
}

void imageSurfaceCreate(const Call& c) {
    if (!c.check({P::String, P::Int, P::Int}, "cairo_image_surface_create(cairo_format_t format, int width, int height)"))
        return;
    // Negative sides pass the checks below and count as 0 pixels; cairo then answers with an error
    // surface, which the status test reports.
    const int width = c.integer(1), height = c.integer(2);
    // Larger surfaces are refused as cairo refuses sizes past its own limit.
    if (width > CairoUtils::kMaxSurfaceSide || height > CairoUtils::kMaxSurfaceSide)
        return c.error(std::string("Create surface error: ") + cairo_status_to_string(CAIRO_STATUS_INVALID_SIZE));
    // Every object counts, empty surfaces too: each costs memory of its own.
    const std::string room =
        c.connection.CheckRoom(width > 0 && height > 0 ? uint64_t(width) * uint64_t(height) : 0);
    if (!room.empty()) return c.error(room);
    // An unknown format name arrives as CAIRO_FORMAT_INVALID, which cairo refuses in the same way
    // as a bad size.
    cairo_surface_t* surface = cairo_image_surface_create(FormatFromName(c.text(0)), width, height);
    const cairo_status_t status = cairo_surface_status(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        // cairo returns an error object rather than null, so the pointer can be queried and
        // destroyed even after a failure.
        cairo_surface_destroy(surface);
        return c.error(std::string("Create surface error: ") + cairo_status_to_string(status));
    }
    // Reached only when cairo really made the surface, so a failed attempt is not held against the
    // client.
    c.connection.HoldPixels(surface);
    // Wrapped as a picture with a single frame, so that drawn surfaces and uploaded pictures are
    // stored as the same kind and every command can work on frames[0].
    auto data = std::make_shared<ImageDataCairo>();
    data->AddFrame(surface, 0);
    const std::string name = "surface" + c.connection.NextVariableId();
    c.connection.Store(name, std::make_shared<DrawingConnection::VariableImage>(data));
    c.connection.SendVar(c.callId, quoted(name));
}

// A PNG being written, refused once it would pass the room left.
struct PngSink {
    int fd = -1;
    // The bytes this file may take, fixed before writing starts; written never passes it.
    uint64_t room = 0;
    uint64_t written = 0;
    // Tells a refusal for lack of room from a failed write, since cairo gets the same status for
    // both.
    bool full = false;
    int error = 0;  // errno of the failed call
};

// Called by cairo for each piece of the PNG. Any status but success ends the writing and comes
// back from cairo_surface_write_to_png_stream.
cairo_status_t writePngChunk(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<PngSink*>(closure);
    // Compared by subtraction, which cannot wrap because written stays within room. With a room of
    // 1000 and 900 written, a piece of 100 is taken and one of 101 is refused whole.
    if (length > sink->room - sink->written) {
        sink->full = true;
        return CAIRO_STATUS_WRITE_ERROR;
    }
    // write may take fewer bytes than offered, so the rest is offered again until the piece is
    // done.
    while (length > 0) {
        const ssize_t n = write(sink->fd, data, length);
        // A signal interrupted the call before anything was written; that is no failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A result of 0 sets no errno, so none is kept and the message names the cairo status
            // alone.
            sink->error = n < 0 ? errno : 0;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        data += n;
        length -= static_cast<unsigned>(n);
        sink->written += static_cast<uint64_t>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

// Written under this name, then renamed: a refused or failed write leaves
// nothing behind, and no client name can be it (they never begin with ".").
constexpr const char* kPngPartName = ".writing.png";

// The file is written only within kMaxPngFiles and kMaxPngFolderBytes of the
// folder, counted without the file of the same name it replaces. A failure
// names its reason, never the folder.
std::string writePngBounded(cairo_surface_t* surface, const std::string& name) {
    // Returns an empty text on success, otherwise the reason for the client. The order is: count
    // the folder, write the part file, close it, rename it. Until the rename, an older file of the
    // same name stays as it was.
    const std::string folder = PngFolder();
    size_t files = 0;
    uint64_t bytes = 0;
    for (const FileUtils::FileEntry& entry : FileUtils::ListFiles(folder)) {
        // The older file goes away with the rename, and a leftover part file is truncated by the
        // open below, so neither takes room from the new one. In a full folder a file can
        // therefore still be replaced by one that fits.
        if (entry.path == name || entry.path == kPngPartName) continue;
        ++files;
        // A negative size counts as 0; converted to unsigned it would become a huge number and
        // make the folder look full.
        bytes += static_cast<uint64_t>(std::max<int64_t>(FileUtils::GetFileSize(folder + entry.path), 0));
    }
    const std::string full = "Drawings folder full: at most " + std::to_string(kMaxPngFiles) + " files of " +
                             std::to_string(kMaxPngFolderBytes >> 20) + " MiB in all";
    // Stopping at the byte limit also keeps the subtraction for sink.room from wrapping below
    // zero.
    if (files >= kMaxPngFiles || bytes >= kMaxPngFolderBytes) return full;
    const std::string part = folder + kPngPartName;
    const auto failed = [](cairo_status_t status, int error) {
        std::string reason = cairo_status_to_string(status);
        return error ? reason + ": " + std::strerror(error) : reason;
    };
    PngSink sink;
    sink.room = kMaxPngFolderBytes - bytes;
    // O_NOFOLLOW makes the open fail when the part name is a symbolic link, so no file elsewhere
    // is overwritten. O_TRUNC drops what an interrupted write left behind.
    sink.fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (sink.fd < 0) return failed(CAIRO_STATUS_WRITE_ERROR, errno);
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, writePngChunk, &sink);
    // The descriptor is closed whatever happened before. A failing close can mean lost data and so
    // counts as a failed write, but it does not replace an earlier error.
    if (close(sink.fd) != 0 && status == CAIRO_STATUS_SUCCESS) {
        status = CAIRO_STATUS_WRITE_ERROR;
        sink.error = errno;
    }
    // Both names are in the same folder, so the rename swaps the file in one step: a reader finds
    // the old picture or the complete new one, never half of it.
    if (status == CAIRO_STATUS_SUCCESS && std::rename(part.c_str(), (folder + name).c_str()) != 0) {
        status = CAIRO_STATUS_WRITE_ERROR;
        sink.error = errno;
    }
    if (status == CAIRO_STATUS_SUCCESS) return {};
    // Reached after every failure past the open, a failed rename included, so the part file does
    // not stay behind.
    unlink(part.c_str());
    // Lack of room comes first, as cairo's own status would only speak of a write error.
    return sink.full ? full : failed(status, sink.error);
}

void surfaceWriteToPng(const Call& c) {
    c.connection.CheckLeaks();
    if (!c.check({P::String, P::String}, "cairo_surface_write_to_png(cairo_surface_t *surface, const char *filename)"))
        return;
    auto image = c.connection.FindImage(c.text(0));
    if (!image) return c.error("Surface not found");
    // Only a base name, in our own folder: no client path reaches the file system.
    std::string name = c.text(1);
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole name stays.
    // "a/b.png" becomes "b.png", and "a/" becomes empty and is refused below.
    name = name.substr(name.find_last_of('/') + 1);
    // The leading dot rules out "." and ".." as well as the part file's name. A zero byte would
    // end the name early in the system calls, so the file written would not be the one that was
    // compared in the folder.
    if (name.empty() || name[0] == '.' || name.find('\0') != std::string::npos)
        return c.error("Invalid file name: " + c.text(1));
    FileUtils::MakeDirs(PngFolder(), 0755, true);
    // A picture with several frames is saved as its first frame.
    const std::string failure = writePngBounded(image->frames[0], name);
    if (!failure.empty()) return c.error(failure);
    c.ok();
}

void surfaceDestroy(const Call& c) {
    if (!c.check({P::String}, "cairo_surface_destroy(cairo_surface_t *surface)")) return;
    if (!c.connection.FindImage(c.text(0))) return c.error("Surface not found");
    c.connection.Erase(c.text(0));
    c.ok();
}

void cairoCreate(const Call& c) {
    if (!c.check({P::String}, "cairo_create(cairo_surface_t *target)")) return;
    auto image = c.connection.FindImage(c.text(0));
    if (!image) return c.error("Surface not found");
    const std::string room = c.connection.CheckRoom();
    if (!room.empty()) return c.error(room);
    // The deleter releases the context on the error return below as well. cairo keeps its own
    // reference to the target, so the context stays usable after the client has destroyed the
    // surface's name.
    std::shared_ptr<cairo_t> cr(cairo_create(image->frames[0]), cairo_destroy);
    const cairo_status_t status = cairo_status(cr.get());
    if (status != CAIRO_STATUS_SUCCESS) return c.error(std::string("Create cairo error: ") + cairo_status_to_string(status));
    const std::string name = "cairo" + c.connection.NextVariableId();
    c.connection.Store(name, std::make_shared<DrawingConnection::VariableCairo>(cr));
    c.connection.SendVar(c.callId, quoted(name));
}

void cairoDestroy(const Call& c) {
    if (!c.check({P::String}, "cairo_destroy(cairo_t *cr)")) return;
    if (!c.connection.FindCairo(c.text(0))) return c.error("Cairo not found");
    c.connection.Erase(c.text(0));
    c.ok();
}

void surfaceFlush(const Call& c) {
    if (!c.check({P::String}, "cairo_surface_flush(cairo_surface_t *surface)")) return;
    auto image = c.connection.FindImage(c.text(0));
    if (!image) return c.error("Surface not found");
    cairo_surface_flush(image->frames[0]);
    c.ok();
}

void setSourceSurface(const Call& c) {
    if (!c.check({P::String, P::String, P::Number, P::Number},
                 "cairo_set_source_surface(cairo_t *cr, cairo_surface_t *surface, double x, double y)"))
        return;
    cairo_t* cr = c.connection.FindCairo(c.text(0));
    auto image = c.connection.FindImage(c.text(1));
    if (!cr || !image) return c.error("Cairo or surface not found");
    // The context takes a reference to the surface, so the client may destroy the surface's name
    // before painting. The two numbers say where the surface's origin lands in user space.
    cairo_set_source_surface(cr, image->frames[0], c.number(2), c.number(3));
    c.ok();
}

void setMatrix(const Call& c) {
    if (!c.check({P::String, P::String}, "cairo_set_matrix(cairo_t *cr, const cairo_matrix_t *matrix)")) return;
    cairo_t* cr = c.connection.FindCairo(c.text(0));
    cairo_matrix_t* matrix = c.connection.FindMatrix(c.text(1));
    if (!cr || !matrix) return c.error("Cairo or metrix not found");
    // Replaces the whole transformation rather than adding to it, so earlier translate, scale and
    // rotate calls no longer count.
    cairo_set_matrix(cr, matrix);
    c.ok();
}

// Stores a snapshot under a new name: later changes to the context do not alter it. Each call
// makes another object, which is why it needs room and should be matched by matrix_destroy.
void getMatrix(const Call& c) {
    if (!c.check({P::String}, "cairo_get_matrix(cairo_t *cr, cairo_matrix_t *matrix)")) return;
    cairo_t* cr = c.connection.FindCairo(c.text(0));
    if (!cr) return c.error("Cairo not found");
    const std::string room = c.connection.CheckRoom();
    if (!room.empty()) return c.error(room);
    auto matrix = std::make_shared<cairo_matrix_t>();
    *matrix = cairo_matrix_t{};
    cairo_get_matrix(cr, matrix.get());
    const std::string name = "matrix" + c.connection.NextVariableId();
    c.connection.Store(name, std::make_shared<DrawingConnection::VariableMatrix>(matrix));
    c.connection.SendVar(c.callId, quoted(name));
}

void showText(const Call& c) {
    if (!c.check({P::String, P::String}, "cairo_show_text(cairo_t *cr, const char *utf8)")) return;
    cairo_t* cr = c.connection.FindCairo(c.text(0));
    if (!cr) return c.error("Cairo not found");
    // Both checks send their own error. The second is skipped when the first fails, so the client
    // gets one reply.
    if (!c.validUtf8(1) || !fontScaleFits(c, cr)) return;
    CairoUtils::ShowText(cr, c.text(1));
    c.ok();
}

void textExtents(const Call& c) {
    if (!c.check({P::String, P::String}, "cairo_text_extents(cairo_t *cr, const char *utf8, cairo_text_extents_t *extents)"))
        return;
    cairo_t* cr = c.connection.FindCairo(c.text(0));
    if (!cr) return c.error("Cairo not found");
    if (!c.validUtf8(1) || !fontScaleFits(c, cr)) return;
    cairo_text_extents_t e{};
    cairo_text_extents(cr, c.text(1).c_str(), &e);
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "{\"x_bearing\":%f,\"y_bearing\":%f,\"width\":%f,\"height\":%f,\"x_advance\":%f,\"y_advance\":%f}",
                  e.x_bearing, e.y_bearing, e.width, e.height, e.x_advance, e.y_advance);
    // A JSON object and not a name, so it is sent without quotes; nothing is stored in the
    // connection.
    c.connection.SendVar(c.callId, buffer);
}

void setFontFace(const Call& c) {
    if (!c.check({P::String, P::String}, "cairo_set_font_face(cairo_t *cr, cairo_font_face_t *font_face)")) return;
    cairo_t* cr = c.connection.FindCairo(c.text(0));
    if (!cr) return c.error("Cairo or font not found");
    // A stored font is looked up first, and only then is the text "NULL" taken as the request for
    // cairo's default font. Any other unknown name is an error and leaves the current font in
    // place.
    if (auto font = c.connection.FindFont(c.text(1))) {
        cairo_set_font_face(cr, font->fontFace);
    } else if (c.text(1) == "NULL") {
        cairo_set_font_face(cr, nullptr);
    } else {
        return c.error("Cairo or font not found");
    }
    c.ok();
}

void fontFaceDestroy(const Call& c) {
    if (!c.check({P::String}, "cairo_font_face_destroy(cairo_font_face_t *font_face)")) return;
    if (!c.connection.FindFont(c.text(0))) return c.error("Font not found");
    c.connection.Erase(c.text(0));
    c.ok();
}

// ------------------------------------------------------ uploads and display

// The file bytes: the binary payload, or the base64 text of parameter 0.
bool uploadBytes(const Call& c, const char* signature, std::string& bytes) {
    // Binary data wins: when there is some, the parameters are not looked at. Otherwise parameter
    // 0 must be a string. On false the error has already been sent, so callers return without a
    // reply of their own.
    if (c.payloadLength > 0) {
        bytes.assign(reinterpret_cast<const char*>(c.payload), c.payloadLength);
        return true;
    }
    if (!c.check({P::String}, signature)) return false;
    bytes = StringUtils::Base64Decode(c.text(0));
    return true;
}

// Room is checked three times: for the size found in the bytes, for the size the decoder reports
// through admit, and for the pixels of all frames once decoded. Only then are the frames held and
// stored.
void uploadImageData(const Call& c) {
    std::string bytes;
    if (!uploadBytes(c, "upload_image_data(const char * base64)", bytes)) return;
    const auto* picture = reinterpret_cast<const unsigned char*>(bytes.data());
    // The size the picture declares is checked first: a decoder allocates for
    // it before anything could be refused.
    std::string room = c.connection.CheckRoom(CairoUtils::DeclaredPixels(picture, bytes.size()));
    if (!room.empty()) return c.error(room);
    // Checked again as the decoder reads the bytes (a TGA has no magic bytes
    // to tell it by); a format whose header is not read here could declare
    // any size, and is refused.
    const auto admit = [&](uint64_t declared) {
        // Leaves room empty, so this refusal ends as "Load image error" and not as a message about
        // space.
        if (declared == 0) return false;
        room = c.connection.CheckRoom(declared);
        return room.empty();
    };
    // The length parameter is an int, so a larger size is capped before the cast instead of
    // turning negative.
    auto data = CairoUtils::LoadImageMemory(
        picture, static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX)), admit);
    // Filled here only when admit refused for lack of room. That reason is more exact than the
    // general load error and is therefore tested first.
    if (!room.empty()) return c.error(room);
    if (!data || data->frames.empty()) return c.error("Load image error");
    room = c.connection.CheckRoom(pixelsOf(*data));
    if (!room.empty()) return c.error(room);
    for (cairo_surface_t* frame : data->frames) c.connection.HoldPixels(frame);
    const std::string name = "surface" + c.connection.NextVariableId();
    c.connection.Store(name, std::make_shared<DrawingConnection::VariableImage>(data));
    // SendRaw takes the reply's members ready made, which lets the size travel beside the name.
    // Width and height are those of the first frame.
    c.connection.SendRaw(c.callId, "\"var\":\"" + name + "\",\"width\":" +
                                       std::to_string(cairo_image_surface_get_width(data->frames[0])) +
                                       ",\"height\":" + std::to_string(cairo_image_surface_get_height(data->frames[0])));
}

void uploadFontData(const Call& c) {
    std::string bytes;
    if (!uploadBytes(c, "upload_font_data(const char * base64)", bytes)) return;
    // Counted before it is loaded: a font kept by the font cache stays there
    // after a refusal. Bytes that differ only in padding load as another font.
    const std::string room = c.connection.CheckRoom(0, std::max<uint64_t>(bytes.size(), 1));
    if (!room.empty()) return c.error(room);
    auto font = CairoUtils::LoadFontMemory(bytes);
    if (!font) return c.error("Load font error");
    // The same amount as was checked above, at least 1, so that check and count agree. The hold
    // moves into the stored variable and is kept together with the font.
    auto hold = c.connection.HoldFontBytes(std::max<uint64_t>(bytes.size(), 1));
    const std::string name = "font" + c.connection.NextVariableId();
    c.connection.Store(name, std::make_shared<DrawingConnection::VariableFont>(font, std::move(hold)));
    c.connection.SendVar(c.callId, quoted(name));
}

// The scripter service of the services document with that id; the error
// text when there is none that may show.
std::shared_ptr<ScripterOverlay> scripterService(int id, bool quotedWord, std::string& error) {
    // Returns null with error filled, or a running scripter service with error untouched. The
    // service manager itself may be absent; that reads as a service that was not found.
    auto manager = getAppContext().serviceManager;
    auto configuration = manager ? manager->FindService(id, "") : nullptr;
    std::shared_ptr<Service> service = configuration ? configuration->service : nullptr;
    if (!service) {
        error = "Service with id " + std::to_string(id) + " not found";
        return nullptr;
    }
    auto scripter = std::dynamic_pointer_cast<ScripterOverlay>(service);
    // Both the type number and the actual class must match, since the callers use functions of
    // ScripterOverlay. The flag quotedWord only selects the wording: showing an image quotes the
    // service name, removing one does not.
    if (service->GetType() != kServiceScripter || !scripter) {
        error = quotedWord ? "Invalid service type found: \"vantorel\" service expected"
                           : "Invalid service type found: vantorel service expected";
        return nullptr;
    }
    // Applies to removal too: remove_image on a stopped service is answered with the "is disabled"
    // error.
    if (!service->IsRunning()) {
        error = "Service with id " + std::to_string(id) + " is disabled";
        return nullptr;
    }
    return scripter;
}

// A camera of the list that the device does not have, or a display the
// overlay service failed (the log names which).
const char* const kNotShown = "Show image error: not shown on every camera of the list";

void showCairoImage(const Call& c) {
    c.connection.CheckLeaks();
    if (!c.check({P::Int, P::String, P::Number, P::Number},
                 "show_cairo_image(const int serviceID, cairo_surface_t *surface, const double x, const double y) : "
                 "x,y = -1.0/1.0"))
        return;
    auto image = c.connection.FindImage(c.text(1));
    if (!image) return c.error("Surface not found");
    cairo_surface_flush(image->frames[0]);
    std::string error;
    // Looked up before the frames are copied, so a wrong id costs no pixel memory.
    auto service = scripterService(c.integer(0), true, error);
    if (!service) return c.error(error);
    // The service gets its own copy, so what the client draws afterwards appears only with the
    // next show_cairo_image.
    auto shown = copyFrames(*image);
    if (!shown) return c.error("Show image error");
    if (!service->ShowImage(shown, 0, 0, c.number(2), c.number(3))) return c.error(kNotShown);
    c.ok();
}

// Shows through an overlay that belongs to the connection instead of a configured service, so no
// service id is needed. A connection has one such overlay at a time, which remove_image_v2
// addresses without parameters.
void showCairoImageV2(const Call& c) {
    c.connection.CheckLeaks();
    if (!c.check({P::String, P::Number, P::Number, P::IntArray, P::Int},
                 "show_cairo_image_v2(cairo_surface_t *surface, const double x, const double y, const int * "
                 "cameraList, const int zIndex) : x,y = -1.0/1.0"))
        return;
    auto image = c.connection.FindImage(c.text(0));
    if (!image) return c.error("Surface not found");
    cairo_surface_flush(image->frames[0]);
    // Each camera costs an overlay and a display on this thread.
    if (c.params()[3].Size() > DrawingConnection::kMaxCameras)
        return c.error("Too many cameras: at most " + std::to_string(DrawingConnection::kMaxCameras));
    std::vector<int> cameras;
    // The type check has already made sure that each element is an int.
    for (const auto& camera : c.params()[3].GetArray()) cameras.push_back(camera.GetInt());
    const int zIndex = c.integer(4);
    auto own = c.connection.GetOwnOverlay();
    // The overlay is kept while camera list and z-index stay the same, so repeated calls only
    // change the picture. The lists are compared in order: [1, 2] followed by [2, 1] makes a new
    // overlay.
    if (!own || own->GetCameras() != cameras || own->GetZIndex() != zIndex) {
        // The old picture is taken down before the connection moves on to the new overlay, since
        // remove_image_v2 reaches only the current one.
        if (own) own->RemoveImage();
        own = std::make_shared<ScripterOverlay>(0, "scripter", cameras, zIndex);
        // Stored before anything is shown, so that after a display that failed on some cameras
        // remove_image_v2 can still reach the overlay.
        c.connection.SetOwnOverlay(own);
    }
    auto shown = copyFrames(*image);
    if (!shown) return c.error("Show image error");
    if (!own->ShowImage(shown, 0, 0, c.number(1), c.number(2))) return c.error(kNotShown);
    c.ok();
}

void removeImage(const Call& c) {
    c.connection.CheckLeaks();
    if (!c.check({P::Int}, "remove_image(const int serviceID)")) return;
    std::string error;
    auto service = scripterService(c.integer(0), false, error);
    if (!service) return c.error(error);
    service->RemoveImage();
    c.ok();
}

void removeImageV2(const Call& c) {
    c.connection.CheckLeaks();
    // Answers OK when nothing was shown, so a client may call it at any time. The overlay object
    // stays with the connection, and the next show with the same cameras and z-index uses it
    // again.
    if (auto own = c.connection.GetOwnOverlay()) own->RemoveImage();
    c.ok();
}

using Command = void (*)(const Call&);

// The commands that do more than call one cairo function on a context. Each handler checks its own
// parameters, unlike the mirrors, where runMirror does it. Dispatch searches the mirrors first, so
// a name entered in both tables would never get here.
const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"write_text", writeText},
        {"upload_image_data", uploadImageData},
        {"upload_font_data", uploadFontData},
        {"matrix_destroy", matrixDestroy},
        {"show_cairo_image", showCairoImage},
        {"show_cairo_image_v2", showCairoImageV2},
        {"remove_image", removeImage},
        {"remove_image_v2", removeImageV2},
        {"cairo_image_surface_create", imageSurfaceCreate},
        {"cairo_surface_write_to_png", surfaceWriteToPng},
        {"cairo_surface_destroy", surfaceDestroy},
        {"cairo_create", cairoCreate},
        {"cairo_destroy", cairoDestroy},
        {"cairo_surface_flush", surfaceFlush},
        {"cairo_set_source_surface", setSourceSurface},
        {"cairo_set_matrix", setMatrix},
        {"cairo_get_matrix", getMatrix},
        {"cairo_show_text", showText},
        {"cairo_text_extents", textExtents},
        {"cairo_set_font_face", setFontFace},
        {"cairo_font_face_destroy", fontFaceDestroy},
    };
    return table;
}

// An int must be written as one: 3 passes both as Int and as Number, while 3.0 passes only as
// Number. An empty array counts as a valid IntArray.
bool fits(const rapidjson::Value& value, ParamType type) {
    switch (type) {
    case P::Int: return value.IsInt();
    case P::Number: return value.IsNumber();
    case P::String: return value.IsString();
    case P::IntArray:
        if (!value.IsArray()) return false;
        for (const auto& element : value.GetArray())
            if (!element.IsInt()) return false;
        return true;
    }
    return false;
}

}  // namespace

// Returns an empty text when the parameters fit. The request must already hold an array "params";
// that is not tested here. Surplus parameters are ignored, which is what lets write_text accept
// its optional last value.
std::string CheckParams(const rapidjson::Value& request, const std::vector<ParamType>& types) {
    const rapidjson::Value& params = request["params"];
    // Tested before the loop, so that it never reads past the end of the array.
    if (params.Size() < types.size()) return "Not enough input parameters";
    for (rapidjson::SizeType i = 0; i < types.size(); ++i)
        if (!fits(params[i], types[i])) return "Bad input parameters type";
    return {};
}

cairo_format_t FormatFromName(const std::string& name) {
    static const std::map<std::string, cairo_format_t> formats = {
        {"CAIRO_FORMAT_ARGB32", CAIRO_FORMAT_ARGB32}, {"CAIRO_FORMAT_RGB24", CAIRO_FORMAT_RGB24},
        {"CAIRO_FORMAT_A8", CAIRO_FORMAT_A8},         {"CAIRO_FORMAT_A1", CAIRO_FORMAT_A1},
        {"CAIRO_FORMAT_RGB16_565", CAIRO_FORMAT_RGB16_565}, {"CAIRO_FORMAT_RGB30", CAIRO_FORMAT_RGB30},
    };
    auto it = formats.find(name);
    // An unknown name is no error at this point; imageSurfaceCreate leaves it to cairo to refuse
    // the invalid format.
    return it == formats.end() ? CAIRO_FORMAT_INVALID : it->second;
}

// Returns false only for an unknown command, and then nothing has been sent, so the caller has to
// answer. True means that the command was found and has replied, possibly with an error.
bool Dispatch(DrawingConnection& connection, int32_t callId, const std::string& command,
              const rapidjson::Value& request, const unsigned char* payload, size_t payloadLength) {
    const Call call{connection, callId, request, payload, payloadLength};
    auto mirror = mirrors().find(command);
    if (mirror != mirrors().end()) {
        runMirror(call, mirror->second);
        return true;
    }
    auto found = commands().find(command);
    if (found == commands().end()) return false;
    found->second(call);
    return true;
}

// Ends with a slash because writePngBounded appends file names to it directly.
std::string PngFolder() { return RootPath::LocalDataDir() + "drawings/"; }

}  // namespace CairoFunctions
