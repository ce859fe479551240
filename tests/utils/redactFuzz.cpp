// Fuzz target: arbitrary bytes as a text that may carry URLs with credentials
// (a log line, a peer's body, a JSON document), masked the way every log line,
// report and mirror is.
#include <algorithm>
#include <cstdint>
#include <string>

#include "redactCases.h"
#include "support/fuzzSeeds.h"
#include "utils/boundedJson.h"
#include "utils/httpManager.h"
#include "utils/stringUtils.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    for (const auto& c : redactCases()) out.push_back({"case-" + std::to_string(out.size()), c.in});
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string masked = HttpManager::RedactCredentials(text);
    // Free text only loses characters (a JSON document is written anew),
    // but for a credential query value, which becomes "***".
    rapidjson::Document document;
    const bool isDocument = BoundedJson::parse(document, text);
    const size_t values = static_cast<size_t>(std::count(text.begin(), text.end(), '='));
    if (!isDocument && masked.size() > text.size() + 2 * values) __builtin_trap();
    // The media server's form hides the same passwords: where it stars one,
    // the overlay program's form has dropped credentials too.
    const std::string starred = StringUtils::MaskUrlCredentials(text, StringUtils::MaskedCredentials::Starred);
    if (starred != text && masked == text) __builtin_trap();
    const std::string logged = HttpManager::BodyForLog(text);
    // A body for the log is one line.
    if (logged.find('\n') != std::string::npos || logged.find('\r') != std::string::npos) __builtin_trap();
    return 0;
}
