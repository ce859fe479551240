#pragma once

// Texts that carry URLs with credentials (log lines, request bodies, JSON
// documents) and how HttpManager::RedactCredentials shows them; shared by the
// unit test and the fuzz seeds. "Zp1" to "Zp4" are the secrets that must go.

#include <string>
#include <vector>

struct RedactCase {
  std::string in, out;
};

inline std::vector<RedactCase> redactCases() {
  return {{"http://u:p@h/x", "http://h/x"},
          {"http://u:p@h", "http://h"},
          {"http://h/path@x", "http://h/path@x"},
          {"https://a@b:c@h:8/x", "https://h:8/x"},
          {"url=rtsp://u:p@cam/s&pass=1", "url=rtsp://cam/s&pass=1"},
          {"no url here", "no url here"},
          {"", ""},
          // Passwords typed unencoded: '/', '?', '#', a blank, ':' or '@' in them.
          {"http://user:Zp1/Zp2@host/x", "http://host/x"},
          {"http://user:Zp1?Zp2@host/x", "http://host/x"},
          {"http://user:Zp1#Zp2@host/x", "http://host/x"},
          {"http://user:Zp1 Zp2@host/x", "http://host/x"},
          {"rtsp://user:Zp1:Zp2@host:554/x", "rtsp://host:554/x"},
          {"rtsp://user:Zp1@Zp2@host/x@y", "rtsp://host/x@y"},
          {"see http://user:Zp1/Zp2@host and rtsp://u:Zp3 Zp4@cam/s", "see http://host and rtsp://cam/s"},
          {"a http://h/x and http://u:Zp1@h2", "a http://h/x and http://h2"},
          // As a JSON text writes it, in a document and in a cut one.
          {R"({"rtsp_url":"rtsp:\/\/user:Zp1\/Zp2@cam\/s","alias_name":"a"})",
           R"({"rtsp_url":"rtsp://cam/s","alias_name":"a"})"},
          {R"({"rtsp_url":"rtsp:\/\/user:Zp1 Zp2@cam\/s)", R"({"rtsp_url":"rtsp:\/\/cam\/s)"}};
}
