#pragma once

// JSON texts from outside (control API bodies, WebSocket client messages) and
// whether they are read as one object; shared by the unit tests of every
// reader and by the fuzz seeds. The deep ones crashed the server through the
// recursive parse.

#include <string>
#include <vector>

struct OutsideJsonCase {
  std::string name;
  std::string text;
  bool isObject;  // read as one JSON object (nested no deeper than 64)
};

inline std::string nested(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

inline const std::vector<OutsideJsonCase>& outsideJsonCases() {
  static const std::vector<OutsideJsonCase> cases = {
      {"live_view_body", R"({"rtsp_url":"rtsp://u:p@127.0.0.1:554/x","alias_name":"a","timeout":60})", true},
      {"alias_message", R"({"type":"ALIAS_NAME","data":"a","output_format":"MP4"})", true},
      {"empty", "", false},
      {"array", "[1,2]", false},
      {"unterminated", R"({"rtsp_url":)", false},
      {"nesting_at_the_limit", "{\"a\":" + nested(63) + "}", true},
      {"nesting_past_the_limit", "{\"a\":" + nested(64) + "}", false},
      {"objects_past_the_limit", [] {
         std::string text;
         for (int i = 0; i < 65; ++i) text += "{\"a\":";
         text += "1";
         for (int i = 0; i < 65; ++i) text += "}";
         return text;
       }(), false},
      // The sizes that crashed the API (150 000) and the stream port (250 000).
      {"open_brackets_150000", std::string(150000, '['), false},
      {"open_brackets_250000", std::string(250000, '['), false},
      {"deep_nesting_closed", nested(200000), false},
      {"deep_nesting_in_object", "{\"rtsp_url\":\"rtsp://u:p@h/x\",\"a\":" + nested(200000) + "}", false},
      {"deep_objects", [] {
         std::string text;
         for (int i = 0; i < 100000; ++i) text += "{\"a\":";
         return text;
       }(), false},
  };
  return cases;
}
