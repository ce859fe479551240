#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Byte-string helpers shared by the overlay program and the media server.
// Everything works byte by byte in the POSIX locale: only ASCII letters change
// case and only ASCII white space (blank, \t, \n, \v, \f, \r) is trimmed.
// Operations that change their argument return a reference to it.
namespace StringUtils {

std::string& ToLower(std::string& text);
std::string& ToUpper(std::string& text);
std::string ToLowerCopy(const std::string& text);
std::string ToUpperCopy(const std::string& text);

std::string& TrimLeft(std::string& text);
std::string& TrimRight(std::string& text);
std::string& Trim(std::string& text);
// Trims the argument in place too, and returns a copy of the trimmed text.
std::string TrimCopy(std::string& text);
std::string& PadLeft(std::string& text, unsigned width, char fill);

// Every occurrence of `c` replaced by `replacement` (which may be empty).
std::string ReplaceChar(const std::string& text, char c, const std::string& replacement);
std::string& RemoveChar(std::string& text, char c);
// Left to right; a replacement is never searched again. Empty search: unchanged.
std::string ReplaceAll(const std::string& text, const std::string& search,
                       const std::string& replacement);
uint32_t CountOccurrences(const std::string& text, const std::string& search);
std::string Join(const std::vector<std::string>& parts, char separator);
uint32_t EditDistance(const std::string& a, const std::string& b);

// The split operations append to `out` and never clear it. `maxCount` (0 = no
// limit) counts the elements `out` already held. A text ending with the
// delimiter gets one empty last part, even when the limit stopped the split.
std::vector<std::string>& Split(const std::string& text, char delimiter,
                                std::vector<std::string>& out, unsigned maxCount = 0);
std::vector<std::string>& SplitAny(const std::string& text, const std::string& delimiters,
                                   std::vector<std::string>& out, unsigned maxCount = 0);
std::vector<std::string>& SplitString(const std::string& text, const std::string& delimiter,
                                      std::vector<std::string>& out);

// How EscapeJson writes the two things JSON leaves open.
struct JsonEscaping {
  // '/' as "\/" (what this program's replies have always carried) or as it stands.
  bool slash = true;
  // Every byte past ASCII as \u00XX, the code point of the same value, UTF-8
  // or not: for bytes that are not text, so each comes back as it was sent.
  bool bytesAsCodePoints = false;
};
// The inside of a JSON string, always valid JSON: \b \t \n \f \r \" \\ (and
// \/ unless asked not to) escaped, other control bytes and bytes that are not
// well-formed UTF-8 as \u00XX; UTF-8 sequences and the rest copied.
std::string EscapeJson(const std::string& text, JsonEscaping how = {});
// 'text' with each byte that is not part of a well-formed UTF-8 character, and
// each NUL, replaced by '?': text that reaches a drawing library whole.
std::string ValidUtf8(const std::string& text);
// 'text' with every ' written as '\'' : one shell word whatever the text holds.
std::string ShellQuote(const std::string& text);
std::string ByteToHex(uint8_t byte);

std::string Base64Encode(const void* data, unsigned length);
// Stops at the first '=' or non-alphabet byte; a partial group of n characters
// gives n-1 bytes. Appends to `out`.
// Position of a character in the RFC 4648 alphabet, or -1.
int Base64Index(unsigned char c);
void Base64Decode(const void* data, unsigned length, std::string& out);
std::string Base64Decode(const std::string& text);

// Fills the buffer from the system's cryptographic random source (getrandom,
// /dev/urandom on kernels without it); false when neither gives the bytes.
bool FillRandom(void* buffer, size_t size);

// `count` characters of [0-9A-Za-z] from FillRandom; empty for count <= 0,
// and empty when there is no random source: an identifier that is not random
// must not pass for one.
std::string RandomString(int count);

// Where the credentials of a URL in text[start, end) end: the position of the
// '@' before its host, npos when it has none. Passwords are often typed
// unencoded, so a '/', '?', '#' or '@' in them must not end the credentials:
// the host follows the last '@' before the first '/' behind the first '@'.
// One rule for both programs' parsing and masking.
size_t UrlCredentialsEnd(const std::string& text, size_t start, size_t end);

// How masked credentials are shown: gone ("http://h/x", the overlay program)
// or with the password starred ("http://u:***@h/x", the media server).
enum class MaskedCredentials { Dropped, Starred };

// True for names of keys and query arguments that carry a credential ("pass",
// "pwd", "secret", "token", "auth", "credential", and "key" as a word of the
// name: "key", "apiKey", "api_key", "API-KEY", "keyId", "apikey"; not inside
// another word: "monkey", "keyboard", "hotkeys").
bool IsCredentialName(const std::string& name);

// Every secret of a text (a log line, a peer's or client's body, a configured
// value, the services document) masked, by one rule for both programs:
// - a text whose first character other than white space (behind a byte-order
//   mark) is '{' or '[' and that is a JSON document (BoundedJson) is masked
//   value by value and written back compact: the non-empty string value of a
//   credential name (IsCredentialName) becomes "********", any other string
//   value is masked as a text of its own (a JSON document in it included);
// - a text or JSON string value that begins with "<scheme>://" is one URL to
//   its end, masked as its parse reads it (UrlCredentialsEnd), whatever its
//   password holds (a quote, a blank, "://"), unless a blank and another
//   URL's scheme come before its '@': then it ends where that scheme begins;
//   any URL behind it is masked as other text;
// - in other text (a document that does not parse included) a URL ends at a
//   line break, a tab, an angle bracket, where the next URL's scheme begins,
//   or at the closing quote of a quote right before its scheme (not escaped
//   differently from that one, and followed by no letter, digit or '@', which
//   a password goes on with); a blank does not end it, since passwords are
//   typed unencoded. "://" also counts as a JSON text writes it (":\/\/");
// - in a URL's query, the value of a credential name becomes "***"; it ends
//   at '&', '#', and in other text also at white space.
// A user name without ':' is no secret and stays.
std::string MaskUrlCredentials(const std::string& text, MaskedCredentials shown);

}  // namespace StringUtils
