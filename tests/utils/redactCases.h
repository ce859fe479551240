#pragma once

// Texts that carry secrets (log lines, request bodies, JSON documents) and how
// both programs mask them: the overlay program drops a URL's credentials
// (HttpManager::RedactCredentials), the media server stars the password
// (maskUrlPasswords); one rule decides where a URL and its credentials end,
// and both mask credential query arguments and JSON values alike. Shared by
// both programs' unit tests and fuzz seeds.
// "Zp1" to "Zp4" are the secrets that must go.

#include <string>
#include <vector>

struct RedactCase {
  std::string in, dropped, starred;
};

inline std::vector<RedactCase> redactCases() {
  const std::string deep(100, '[');
  const std::string deepEnd(100, ']');
  return {{"http://u:p@h/x", "http://h/x", "http://u:***@h/x"},
          {"http://u:p@h", "http://h", "http://u:***@h"},
          {"http://h/path@x", "http://h/path@x", "http://h/path@x"},
          {"https://a@b:c@h:8/x", "https://h:8/x", "https://a@b:***@h:8/x"},
          {"url=rtsp://u:p@cam/s&pass=1", "url=rtsp://cam/s&pass=1", "url=rtsp://u:***@cam/s&pass=1"},
          {"rtsp://u@h/x", "rtsp://u@h/x", "rtsp://u@h/x"},
          {"rtsp://h:554/x", "rtsp://h:554/x", "rtsp://h:554/x"},
          {"tail rtsp://u:p@", "tail rtsp://", "tail rtsp://u:***@"},
          {"no url here", "no url here", "no url here"},
          {"://", "://", "://"},
          {"", "", ""},
          // Passwords typed unencoded: '/', '?', '#', a blank, ':', '@' or a quote in them.
          {"http://user:Zp1/Zp2@host/x", "http://host/x", "http://user:***@host/x"},
          {"http://user:Zp1?Zp2@host/x", "http://host/x", "http://user:***@host/x"},
          {"http://user:Zp1#Zp2@host/x", "http://host/x", "http://user:***@host/x"},
          {"http://user:Zp1 Zp2@host/x", "http://host/x", "http://user:***@host/x"},
          {"rtsp://user:Zp1:Zp2@host:554/x", "rtsp://host:554/x", "rtsp://user:***@host:554/x"},
          {"rtsp://user:Zp1@Zp2@host/x@y", "rtsp://host/x@y", "rtsp://user:***@host/x@y"},
          // A text that is one URL (a configured value) is masked as its
          // parse reads it, whatever its password holds; a URL behind its
          // credentials is masked too.
          {"http://u:Zp1\"Zp2@h/x", "http://h/x", "http://u:***@h/x"},
          {"rtsp://u:Zp1<Zp2>\tZp3@h/x", "rtsp://h/x", "rtsp://u:***@h/x"},
          {"http://a:Zp1@h?x=http://d:Zp2@f", "http://h?x=http://f", "http://a:***@h?x=http://d:***@f"},
          // URLs inside other text end at a line break, a tab, a quote, an
          // angle bracket or the next URL's scheme, never at a blank.
          {"see http://user:Zp1/Zp2@host and rtsp://u:Zp3 Zp4@cam/s", "see http://host and rtsp://cam/s",
           "see http://user:***@host and rtsp://u:***@cam/s"},
          {"a http://h/x and http://u:Zp1@h2", "a http://h/x and http://h2", "a http://h/x and http://u:***@h2"},
          {"source rtsp://a:Zp1/Zp2@h/x failed: rtsp://e:Zp3?Zp4@i", "source rtsp://h/x failed: rtsp://i",
           "source rtsp://a:***@h/x failed: rtsp://e:***@i"},
          {"pull rtsp://v:Zp1 Zp2@cam/x failed\nnext <rtsp://w:Zp3@c2>", "pull rtsp://cam/x failed\nnext <rtsp://c2>",
           "pull rtsp://v:***@cam/x failed\nnext <rtsp://w:***@c2>"},
          {"{broken rtsp://u:Zp1@h", "{broken rtsp://h", "{broken rtsp://u:***@h"},
          // A JSON document, value by value (a quote in a password is escaped
          // in its text), also behind leading white space.
          {R"({"a":"rtsp://u:Zp1@Zp2@h:1/x","b":"ws://v:Zp3@k"})", R"({"a":"rtsp://h:1/x","b":"ws://k"})",
           R"({"a":"rtsp://u:***@h:1/x","b":"ws://v:***@k"})"},
          {R"({"rtsp_url":"rtsp://a:Zp1\"Zp2/x@h/x","n":["rtsp://b:Zp3@d"]})",
           R"({"rtsp_url":"rtsp://h/x","n":["rtsp://d"]})", R"({"rtsp_url":"rtsp://a:***@h/x","n":["rtsp://b:***@d"]})"},
          {R"({"url":"http://u:Zp1\"Zp2@h/x"})", R"({"url":"http://h/x"})", R"({"url":"http://u:***@h/x"})"},
          {R"({"rtsp_url":"rtsp://u: Zp1 Zp2 @h/x","t":"at rtsp://a:Zp3@c now"})",
           R"({"rtsp_url":"rtsp://h/x","t":"at rtsp://c now"})",
           R"({"rtsp_url":"rtsp://u:***@h/x","t":"at rtsp://a:***@c now"})"},
          {R"( {"rtsp_url":"rtsp://viewer:Zp1 Zp2@cam/x"})", R"({"rtsp_url":"rtsp://cam/x"})",
           R"({"rtsp_url":"rtsp://viewer:***@cam/x"})"},
          {"\r\n[\"rtsp://v:Zp1 Zp2@cam/x\"]", R"(["rtsp://cam/x"])", R"(["rtsp://v:***@cam/x"])"},
          {R"({"a":1})", R"({"a":1})", R"({"a":1})"},
          // As a JSON text writes it, in a document and in a cut one: a URL
          // of a cut document still ends at its closing quote.
          {R"({"rtsp_url":"rtsp:\/\/user:Zp1\/Zp2@cam\/s","alias_name":"a"})",
           R"({"rtsp_url":"rtsp://cam/s","alias_name":"a"})", R"({"rtsp_url":"rtsp://user:***@cam/s","alias_name":"a"})"},
          {R"({"rtsp_url":"rtsp:\/\/user:Zp1 Zp2@cam\/s)", R"({"rtsp_url":"rtsp:\/\/cam\/s)",
           R"({"rtsp_url":"rtsp:\/\/user:***@cam\/s)"},
          {R"({"rtsp_url":"rtsp://u:Zp1 Zp2@h/x",)", R"({"rtsp_url":"rtsp://h/x",)", R"({"rtsp_url":"rtsp://u:***@h/x",)"},
          // URL by URL: a text that begins with a URL without credentials
          // and goes on with another that has them.
          {"http://h/x failed; retry http://u:Zp1@h2/y", "http://h/x failed; retry http://h2/y",
           "http://h/x failed; retry http://u:***@h2/y"},
          {"rtsp://h:554/x timed out, then rtsp://v:Zp1 Zp2@cam/s", "rtsp://h:554/x timed out, then rtsp://cam/s",
           "rtsp://h:554/x timed out, then rtsp://v:***@cam/s"},
          // ...but a password of a text that is one URL may hold "://".
          {"rtsp://u:Zp1://Zp2@h/x", "rtsp://h/x", "rtsp://u:***@h/x"},
          // A quote in a password inside other text; a URL in quotes ends at
          // its closing quote (escaped as its opening one), not at one in it.
          {"open http://u:Zp1\"Zp2@h/x failed", "open http://h/x failed", "open http://u:***@h/x failed"},
          {"open http://u:Zp1'Zp2@h/x failed", "open http://h/x failed", "open http://u:***@h/x failed"},
          {"open 'http://u:Zp1'Zp2@h/x' failed", "open 'http://h/x' failed", "open 'http://u:***@h/x' failed"},
          {"open \"http://u:Zp1\"@h/x\" failed", "open \"http://h/x\" failed", "open \"http://u:***@h/x\" failed"},
          {R"({"url":"http://u:Zp1\"Zp2@h/x","n":)", R"({"url":"http://h/x","n":)", R"({"url":"http://u:***@h/x","n":)"},
          {R"({"a":"http://h:80","b":"x:y@z"})", R"({"a":"http://h:80","b":"x:y@z"})",
           R"({"a":"http://h:80","b":"x:y@z"})"},
          {R"({"a":"http://h:80","b":"x:y@z",)", R"({"a":"http://h:80","b":"x:y@z",)",
           R"({"a":"http://h:80","b":"x:y@z",)"},
          {"say \\\"http://u:Zp1@h/x\\\" done", "say \\\"http://h/x\\\" done", "say \\\"http://u:***@h/x\\\" done"},
          // Query arguments that carry a credential, as the request's own
          // "Path:" line masks them; a value ends at '&', '#' and, inside
          // other text, at white space.
          {"http://h/cgi?user=u&password=Zp1&x=1", "http://h/cgi?user=u&password=***&x=1",
           "http://h/cgi?user=u&password=***&x=1"},
          {"http://u:Zp1@h/a?apiKey=Zp2#top", "http://h/a?apiKey=***#top", "http://u:***@h/a?apiKey=***#top"},
          {"GET http://h/a?token=Zp1 failed, http://h/b?pwd=Zp2&pass=", "GET http://h/a?token=*** failed, http://h/b?pwd=***&pass=",
           "GET http://h/a?token=*** failed, http://h/b?pwd=***&pass="},
          {"http://h/a?monkey=1&keyboard=2&key=Zp1", "http://h/a?monkey=1&keyboard=2&key=***",
           "http://h/a?monkey=1&keyboard=2&key=***"},
          {"path?password=x without a scheme", "path?password=x without a scheme",
           "path?password=x without a scheme"},
          // A JSON body: the string value of a credential name goes (leading
          // blank or not), any other value is masked as a text, a document
          // held in a string as a document.
          {R"({"user":"u","password":"Zp1"})", R"({"user":"u","password":"********"})",
           R"({"user":"u","password":"********"})"},
          {R"( {"password": "Zp1", "n": 1, "token": ""})", R"({"password":"********","n":1,"token":""})",
           R"({"password":"********","n":1,"token":""})"},
          {R"([{"auth":{"user":"u","Pass":"Zp1"}},{"apiKey":"Zp2","monkey":"m"}])",
           R"([{"auth":{"user":"u","Pass":"********"}},{"apiKey":"********","monkey":"m"}])",
           R"([{"auth":{"user":"u","Pass":"********"}},{"apiKey":"********","monkey":"m"}])"},
          {R"({"body":"{\"password\":\"Zp1\",\"u\":\"http://a:Zp2\\\"Zp3@h\"}"})",
           R"({"body":"{\"password\":\"********\",\"u\":\"http://h\"}"})",
           R"({"body":"{\"password\":\"********\",\"u\":\"http://a:***@h\"}"})"},
          {"\xEF\xBB\xBF{\"password\":\"Zp1\"}", R"({"password":"********"})", R"({"password":"********"})"},
          // Nested deeper than any document is taken: masked as text.
          {deep + "\"http://u:Zp1@h/\"" + deepEnd, deep + "\"http://h/\"" + deepEnd, deep + "\"http://u:***@h/\"" + deepEnd}};
}
