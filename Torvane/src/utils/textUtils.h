#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small text helpers of the media server. Byte strings throughout: a byte is a
// character, no character-set handling. Those it shares with the overlay
// program (padding, quoting, replacing, counting) are in utils/stringUtils.h.

// The text as a JSON string literal: escaped, between double quotes.
std::string jsonQuoted(const std::string& text);

// `count` characters of 0-9A-Za-z from the system's cryptographic random
// source (session ids, WebSocket keys: they must not be guessable).
// 0 or less gives the empty text; throws std::runtime_error when there is no
// random source.
std::string randomAlphanumeric(int count);

// `count` bytes from the system's cryptographic random source (WebSocket
// masking keys); 0 or less gives an empty string.
std::string randomBytes(int count);

// True for the empty text, or when every byte is 0x20-0x7E, CR or LF.
bool isPrintableText(const std::string& text);

// For log lines of received data: at most `maximum` bytes (0: all) with "..."
// when cut; "[binary]" when the result is not printable text.
std::string printablePreview(const std::string& data, uint64_t maximum);

// Appends the parts between delimiters to `output` until the text is used up
// or `maximum` parts were taken (0: no limit). Parts may be empty; a trailing
// delimiter gives no empty last part; an empty text gives none.
std::vector<std::string>& splitByChar(const std::string& text, char delimiter,
                                      std::vector<std::string>& output, unsigned maximum = 0);

// Appends one part more than there are delimiters (an empty text gives one
// empty part). An empty delimiter gives the whole text as the one part.
std::vector<std::string>& splitByString(const std::string& text, const std::string& delimiter,
                                        std::vector<std::string>& output);

// A signed 32-bit decimal: leading blanks and one sign allowed, reading stops
// at the first non-digit. False (out untouched) without digits or when the
// value does not fit.
bool parseInt32(const std::string& text, int32_t& out);

// Finds `key` (lower case) anywhere in a lower-cased copy of `text` and returns
// the trimmed value behind it up to the first of `terminators` (or the end);
// lower-cased when `lower`, else as sent. Missing key: the empty string.
std::string getHeaderValue(const std::string& text, const std::string& key,
                           const std::string& terminators, bool lower);

// Fills `size` bytes from the system's cryptographic random source; throws
// std::runtime_error when there is none.
void fillRandom(void* buffer, size_t size);
