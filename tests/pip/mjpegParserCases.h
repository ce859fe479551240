#pragma once

// MJPEG bodies and the frames cut from them; shared by the unit test and the
// fuzz seeds.

#include <string>
#include <vector>

struct MjpegParserCase {
    std::string name;
    std::vector<std::string> headers;  // response header lines, line ends included
    std::string body;
    std::vector<std::string> frames;   // what the parser hands on, in order
    std::string boundary;              // the delimiter it ends up with
};

namespace mjpegcases {

// Frame bytes that hold what a naive parser would trip on: line ends, dashes, a NUL.
inline std::string Frame(char tag, size_t size) {
    std::string f = std::string("\xff\xd8", 2) + tag + std::string("\r\n--\0\n\n", 7);
    while (f.size() < size) f += static_cast<char>('a' + f.size() % 26);
    f.resize(size);
    return f;
}

inline std::string Part(const std::string& frame, const std::string& lengthName = "Content-Length",
                        const std::string& delimiter = "--myboundary", const std::string& lineEnd = "\r\n") {
    return delimiter + lineEnd + "Content-Type: image/jpeg" + lineEnd + lengthName + ": " +
           std::to_string(frame.size()) + lineEnd + lineEnd + frame + lineEnd;
}

}  // namespace mjpegcases

inline const std::vector<MjpegParserCase>& mjpegParserCases() {
    using namespace mjpegcases;
    const std::string a = Frame('A', 40), b = Frame('B', 300), c = Frame('C', 7);
    const std::string header = "Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n";
    static const std::vector<MjpegParserCase> cases = {
        {"boundary_from_header", {"HTTP/1.1 200 OK\r\n", header, "\r\n"}, Part(a) + Part(b) + Part(c), {a, b, c},
         "--myboundary"},
        {"boundary_from_body", {"Content-Type: multipart/x-mixed-replace\r\n"}, Part(a) + Part(b), {a, b},
         "--myboundary"},
        {"quoted_boundary", {"Content-Type: multipart/x-mixed-replace; boundary=\"myboundary\"\r\n"},
         Part(a) + Part(b), {a, b}, "--myboundary"},
        {"boundary_then_parameter", {"Content-Type: multipart/x-mixed-replace;boundary=myboundary;charset=x\r\n"},
         Part(a) + "x", {a}, "--myboundary"},
        {"lower_case_length_header", {header}, Part(a, "Content-length") + Part(b, "content-length"), {a, b},
         "--myboundary"},
        // The last frame is complete but nothing follows it yet.
        {"frame_ending_at_buffer_end", {header}, Part(a) + Part(b).substr(0, Part(b).size() - 2), {a},
         "--myboundary"},
        {"line_feed_only_headers", {header}, Part(a, "Content-Length", "--myboundary", "\n") + "--", {a},
         "--myboundary"},
        {"preamble_before_first_part", {header}, "preamble text\r\n" + Part(a) + Part(b), {a, b}, "--myboundary"},
        {"other_boundary_in_header", {"Content-Type: multipart/x-mixed-replace; boundary=other\r\n"},
         Part(a) + Part(b), {}, "--other"},
        {"no_length_header", {header}, "--myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + a + "\r\n" + Part(b),
         {b}, "--myboundary"},
        {"zero_length", {header}, Part("") + Part(a), {}, "--myboundary"},
        {"length_not_a_number", {header}, "--myboundary\r\nContent-Length: x\r\n\r\n" + a + "\r\n", {},
         "--myboundary"},
        {"length_with_blanks", {header}, "--myboundary\r\nContent-Length:    7\r\n\r\n" + c + "\r\n", {c},
         "--myboundary"},
        {"header_end_past_window", {header},
         "--myboundary\r\nContent-Length: 7\r\nX-Padding: " + std::string(120, 'p') + "\r\n\r\n" + c + "\r\n", {},
         "--myboundary"},
        {"length_past_the_limit", {header}, "--myboundary\r\nContent-Length: 5242881\r\n\r\n" + a + "\r\n", {},
         "--myboundary"},
        {"length_past_32_bits", {header}, "--myboundary\r\nContent-Length: 99999999999\r\n\r\n" + a + "\r\n", {},
         "--myboundary"},
        {"no_delimiter_in_body", {}, std::string(1200, 'x'), {}, ""},
        // A part longer than any chunk without a length header: the search
        // resumed chunk after chunk finds the next part's header.
        {"long_part_without_length", {header},
         "--myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + Frame('D', 3000) + "\r\n" + Part(a) + Part(b), {a, b},
         "--myboundary"},
        // Text that starts like the delimiter or the header name without being one.
        {"near_misses", {header},
         "--myboundar\r\nContent-Lengt\r\n" + Part(a) + "--myboundarx\r\nContent-Lenght: 7\r\n\r\n" + c + "\r\n" +
             Part(b),
         {a, b}, "--myboundary"},
        {"empty_body", {header}, "", {}, "--myboundary"},
    };
    return cases;
}
