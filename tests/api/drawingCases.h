/*
 * Builds a scripted session of JSON and binary requests with the literal reply to each. The cases
 * share the state of one connection: surfaces, contexts and matrices made by earlier requests are
 * used, and later destroyed, by the ones that follow, so they have to be sent in table order. The
 * helpers assemble the binary framing, the PNG payloads and the common reply shapes. Replies are
 * whole strings, so spacing and key order count as well as content.
 */
#pragma once

// Requests of a drawing client in order, each with the exact reply it gets on
// a fresh connection with no services; shared by the connection test, the
// test over a real socket and the fuzz seeds.

#include <cairo.h>

#include <string>
#include <vector>

#include "utils/stringUtils.h"

// One step of the session. Both strings may hold bytes that are not printable text, and a binary
// request also holds zero bytes, so they must be passed on with their size and not as C strings.
struct DrawingCase {
    std::string request;  // a text message, or (binary) the whole binary message
    std::string reply;
    // Defaults to false, so that text cases can leave it out; a case built with binaryRequest has
    // to set it, or its framing bytes would count as a text message.
    bool binary = false;
};

// A PNG of w x h pixels, all of one colour.
inline std::string pngBytes(int width, int height) {
    // A size that cairo refuses gives an error surface and not a null pointer; the drawing calls
    // then do nothing and the returned string stays empty.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_paint(cr);
    // Drops the context's own reference to the surface; the surface lives on through the reference
    // held here until it has been written.
    cairo_destroy(cr);
    std::string out;
    // Cairo hands over the encoded file in pieces through a C callback. The lambda captures
    // nothing, so it converts to a function pointer, and the target string travels as the closure
    // argument.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            // Appends by length, since PNG data contains zero bytes.
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            // Any other status would make cairo stop writing and leave the PNG incomplete.
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(surface);
    return out;
}

// Version 1, the JSON length big-endian, the JSON, the payload.
inline std::string binaryRequest(const std::string& json, const std::string& payload, uint32_t length) {
    // The length is a parameter of its own so that a case can claim something other than
    // json.size(). Call 37 claims 1000 bytes with a far shorter JSON and no payload, and still
    // expects OK.
    std::string out(1, '\x01');
    // Most significant byte first: a length of 300 goes out as 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    return out + json + payload;
}
// The usual, truthful form: the length is taken from the JSON itself. A payload such as a PNG
// follows directly, and the reader finds its start from that length.
inline std::string binaryRequest(const std::string& json, const std::string& payload = "") {
    return binaryRequest(json, payload, static_cast<uint32_t>(json.size()));
}

// There is a space after the first colon but none after the one behind call_id; the comparison is
// exact, so this has to stay.
inline std::string okReply(int id) { return "{\"message\": \"OK\", \"call_id\":" + std::to_string(id) + "}"; }
// The text is inserted as it is, so the caller must pass it already escaped for JSON. For a
// command named no"pe/x the case passes a backslash before the quote and leaves the slash alone.
inline std::string errorReply(int id, const std::string& text) {
    return "{\"error\": \"" + text + "\", \"call_id\":" + std::to_string(id) + "}";
}
// The name is the handle that later requests pass back as a parameter, for example surface1 from
// call 5, which call 6 uses to create cairo2.
inline std::string varReply(int id, const std::string& name) {
    return "{\"var\": \"" + name + "\", \"call_id\":" + std::to_string(id) + "}";
}

// Handles are numbered by one counter across kinds: surface1, cairo2, matrix3, surface4, surface5.
// Failed creations take no number, as calls 13 to 15 show by lying between cairo2 and matrix3. A
// new case that creates something therefore shifts the names in the replies and requests after it.
inline std::vector<DrawingCase> drawingCases() {
    // Expected whenever no usable id can be read, hence -1: text that is not JSON, an array, an id
    // that is a fraction or a string, 3000000000, which exceeds a 32-bit int, 100000 nested
    // brackets, and a binary message with empty JSON.
    const std::string callIdError = errorReply(-1, "Invalid input data: call_id is missing or is not int");
    // The signature that closes both parameter errors of this command. With cairo2 as the first of
    // five parameters, four give "Not enough", a string for x gives "Bad input parameters type",
    // and a sixth is ignored.
    const std::string rect = "cairo_rectangle(cairo_t *cr, double x, double y, double width, double height)";
    // The odd, unequal sides come back as width 7 and height 5 in the upload replies, so swapped
    // values would show. Call 34 sends it as Base64, call 35 as raw payload.
    const std::string png = pngBytes(7, 5);
    // A copy, because the later uploads need the intact image.
    std::string longChunkPng = png;
    // The PNG signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, so index 33 is the
    // top byte of the next chunk's big-endian length; 1 there adds 0x01000000.
    longChunkPng[33] = '\x01';
    // Limits are tested from both sides where it matters: 4097 characters are refused and 4096
    // accepted. The end of the list checks lifetimes: after surface1 is destroyed in call 42,
    // cairo2 can still paint in call 43, and once call 44 destroys cairo2, call 45 no longer finds
    // it.
    return {
        {"hello", callIdError},
        {"[1]", callIdError},
        {R"({"command": "cairo_fill", "params": []})", callIdError},
        {R"({"call_id": 1.5, "command": "cairo_fill", "params": []})", callIdError},
        {R"({"call_id": "1", "command": "cairo_fill", "params": []})", callIdError},
        {R"({"call_id": 3000000000, "command": "cairo_fill", "params": []})", callIdError},
        {std::string(100000, '[') + std::string(100000, ']'), callIdError},
        {R"({"call_id": 3, "command": "cairo_fill"})", errorReply(3, "Invalid input data: params is not an array")},
        {R"({"call_id": 3, "params": []})", errorReply(3, "Invalid input data: command is missing or is not string")},
        {R"({"call_id": 4, "command": "no\"pe/x", "params": []})", errorReply(4, "Command not found: no\\\"pe/x")},
        // A name that is not UTF-8 comes back as code points: the reply still parses.
        {"{\"call_id\": 4, \"command\": \"n\xff\xc3\xa9\", \"params\": []}",
         errorReply(4, "Command not found: n\\u00ff\xc3\xa9")},
        {"\xEF\xBB\xBF{\"call_id\": 5, \"command\": \"cairo_image_surface_create\", \"params\": "
         "[\"CAIRO_FORMAT_ARGB32\", 100, 50]}",
         varReply(5, "surface1")},
        {R"({"call_id": 6, "command": "cairo_create", "params": ["surface1"]})", varReply(6, "cairo2")},
        {R"({"call_id": 7, "command": "cairo_fill", "params": ["surface1"]})", errorReply(7, "Cairo not found")},
        {R"({"call_id": 8, "command": "cairo_rectangle", "params": ["cairo2", 10, 10, 20]})",
         errorReply(8, "Not enough input parameters: " + rect)},
        {R"({"call_id": 9, "command": "cairo_rectangle", "params": ["cairo2", "10", 10, 20, 20]})",
         errorReply(9, "Bad input parameters type: " + rect)},
        {R"({"call_id": 10, "command": "cairo_rectangle", "params": ["cairo2", 10, 10.5, 20, 20, "extra"]})",
         okReply(10)},
        {R"({"call_id": 11, "command": "cairo_set_source_rgb", "params": ["cairo2", 1, 0, 0]})", okReply(11)},
        {R"({"call_id": 12, "command": "cairo_fill", "params": ["cairo2"]})", okReply(12)},
        {R"({"call_id": 13, "command": "cairo_image_surface_create", "params": ["CAIRO_FORMAT_RGB99", 10, 10]})",
         errorReply(13, std::string("Create surface error: ") + cairo_status_to_string(CAIRO_STATUS_INVALID_FORMAT))},
        {R"({"call_id": 14, "command": "cairo_image_surface_create", "params": ["CAIRO_FORMAT_A8", -1, 10]})",
         errorReply(14, std::string("Create surface error: ") + cairo_status_to_string(CAIRO_STATUS_INVALID_SIZE))},
        {R"({"call_id": 15, "command": "cairo_image_surface_create", "params": ["CAIRO_FORMAT_A8", 100000, 10]})",
         errorReply(15, std::string("Create surface error: ") + cairo_status_to_string(CAIRO_STATUS_INVALID_SIZE))},
        {R"({"call_id": 16, "command": "cairo_get_matrix", "params": ["cairo2"]})", varReply(16, "matrix3")},
        {R"({"call_id": 17, "command": "cairo_set_matrix", "params": ["cairo2", "matrix9"]})",
         errorReply(17, "Cairo or metrix not found")},
        {R"({"call_id": 18, "command": "cairo_set_matrix", "params": ["cairo2", "matrix3"]})", okReply(18)},
        {R"({"call_id": 19, "command": "matrix_destroy", "params": ["matrix3"]})", okReply(19)},
        {R"({"call_id": 20, "command": "matrix_destroy", "params": ["matrix3"]})", errorReply(20, "Surface not found")},
        {R"({"call_id": 21, "command": "cairo_set_font_face", "params": ["cairo2", "NULL"]})", okReply(21)},
        {R"({"call_id": 22, "command": "cairo_set_font_face", "params": ["cairo2", "font1"]})",
         errorReply(22, "Cairo or font not found")},
        {R"({"call_id": 23, "command": "cairo_font_face_destroy", "params": ["font1"]})",
         errorReply(23, "Font not found")},
        {R"({"call_id": 24, "command": "cairo_text_extents", "params": ["cairo2", ""]})",
         R"({"var": {"x_bearing":0.000000,"y_bearing":0.000000,"width":0.000000,"height":0.000000,)"
         R"("x_advance":0.000000,"y_advance":0.000000}, "call_id":24})"},
        {binaryRequest("{\"call_id\": 25, \"command\": \"cairo_show_text\", \"params\": [\"cairo2\", \"a\xff\"]}"),
         errorReply(25, "Invalid input data: text is not valid UTF-8"), true},
        {R"({"call_id": 26, "command": "cairo_show_text", "params": ["cairo2", "h\u00e9"]})", okReply(26)},
        {R"({"call_id": 27, "command": "write_text", "params": ["cairo2", "Hello", 0, 0, 100, 20, "A_LEFT"]})",
         okReply(27)},
        {R"({"call_id": 28, "command": "write_text", "params": ["cairo2", "Hello", 0, 0, 100, 20, "A_LEFT", 5]})",
         okReply(28)},
        {R"({"call_id": 29, "command": "write_text", "params": ["cairo2", "Hello", 0, 0, 100, 2000000000, "X", "TFM_TRUNCATE"]})",
         okReply(29)},
        // No overlay shows more: a longer text is refused before it is fitted.
        {R"({"call_id": 129, "command": "write_text", "params": ["cairo2", ")" + std::string(4097, 'W') +
             R"(", 0, 0, 1, 30, "A_LEFT", "TFM_TRUNCATE"]})",
         errorReply(129, "Invalid input data: text longer than 4096 characters")},
        {R"({"call_id": 229, "command": "write_text", "params": ["cairo2", ")" + std::string(4096, 'W') +
             R"(", 0, 0, 1, 30, "A_LEFT", "TFM_TRUNCATE"]})",
         okReply(229)},
        {R"({"call_id": 30, "command": "cairo_surface_write_to_png", "params": ["surface1", "../../../etc/out.png"]})",
         okReply(30)},
        {R"({"call_id": 31, "command": "cairo_surface_write_to_png", "params": ["surface1", "dir/"]})",
         errorReply(31, "Invalid file name: dir/")},
        {R"({"call_id": 32, "command": "upload_image_data", "params": []})",
         errorReply(32, "Not enough input parameters: upload_image_data(const char * base64)")},
        {R"({"call_id": 33, "command": "upload_image_data", "params": ["bm90IGFuIGltYWdl"]})",
         errorReply(33, "Load image error")},
        // The chunk after the header claims 16 MiB: refused before the decoder reads past the end.
        {R"({"call_id": 133, "command": "upload_image_data", "params": [")" +
             StringUtils::Base64Encode(longChunkPng.data(), longChunkPng.size()) + "\"]}",
         errorReply(133, "Load image error")},
        {R"({"call_id": 34, "command": "upload_image_data", "params": [")" + StringUtils::Base64Encode(png.data(), png.size()) + "\"]}",
         R"({"var":"surface4","width":7,"height":5, "call_id":34})"},
        {binaryRequest(R"({"call_id": 35, "command": "upload_image_data", "params": []})", png),
         R"({"var":"surface5","width":7,"height":5, "call_id":35})", true},
        {binaryRequest(R"({"call_id": 36, "command": "upload_font_data", "params": []})", "no font"),
         errorReply(36, "Load font error"), true},
        {std::string("\x01\x00\x00", 3), errorReply(-1, "Invalid input data: not enough data in binary message"), true},
        {std::string("\x02\x00\x00\x00\x00", 5), errorReply(-1, "Invalid input data: invalid version found: 2"), true},
        {std::string("\xff\x00\x00\x00\x00", 5), errorReply(-1, "Invalid input data: invalid version found: 255"), true},
        {binaryRequest("", "", 0), callIdError, true},
        {binaryRequest(R"({"call_id": 37, "command": "cairo_paint", "params": ["cairo2"]})", "", 1000),
         okReply(37), true},
        {R"({"call_id": 38, "command": "show_cairo_image", "params": [99, "surface1", 0, 0]})",
         errorReply(38, "Service with id 99 not found")},
        {R"({"call_id": 39, "command": "remove_image_v2", "params": []})", okReply(39)},
        {R"({"call_id": 40, "command": "show_cairo_image_v2", "params": ["surface1", -1, -1, [1], 0]})", okReply(40)},
        {R"({"call_id": 41, "command": "show_cairo_image_v2", "params": ["surface1", -1, -1, [1, 2.5], 0]})",
         errorReply(41, "Bad input parameters type: show_cairo_image_v2(cairo_surface_t *surface, const double x, "
                        "const double y, const int * cameraList, const int zIndex) : x,y = -1.0/1.0")},
        // More cameras than any device has.
        {R"({"call_id": 141, "command": "show_cairo_image_v2", "params": ["surface1", -1, -1, )"
         "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16], 0]}",
         errorReply(141, "Too many cameras: at most 16")},
        {R"({"call_id": 42, "command": "cairo_surface_destroy", "params": ["surface1"]})", okReply(42)},
        {R"({"call_id": 43, "command": "cairo_paint", "params": ["cairo2"]})", okReply(43)},
        {R"({"call_id": 44, "command": "cairo_destroy", "params": ["cairo2"]})", okReply(44)},
        {R"({"call_id": 45, "command": "cairo_save", "params": ["cairo2"]})", errorReply(45, "Cairo not found")},
    };
}
