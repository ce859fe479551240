// Fuzz target: arbitrary bytes as JSON from outside, read the way the control
// API reads a request body and logs it masked, and the way the stream output
// reads a client's message.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "http/apiRoutes.h"
#include "outsideJsonCases.h"
#include "support/fuzzSeeds.h"
#include "utils/boundedJson.h"
#include "utils/endpointUrl.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const auto& c : outsideJsonCases()) out.push_back({c.name, c.text});
  return out;
}

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Depth of a parsed document, walked without recursion.
size_t depthOf(const rapidjson::Value& root) {
  std::vector<std::pair<const rapidjson::Value*, size_t>> stack{{&root, 0}};
  size_t deepest = 0;
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (value->IsObject()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& member : value->GetObject()) stack.emplace_back(&member.value, depth + 1);
    } else if (value->IsArray()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& element : value->GetArray()) stack.emplace_back(&element, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  rapidjson::Document document;
  const bool parsed = BoundedJson::parse(document, text);
  check(parsed || document.IsNull());
  if (parsed) check(depthOf(document) <= BoundedJson::kMaxDepth);

  ApiRoutes::JsonBody body;
  body.parse(text);
  check(body.isObject() == (parsed && document.IsObject()));

  // The log line of a refused request: a body that parses stays a document.
  const std::string masked = maskUrlPasswords(text);
  if (parsed && masked != text) {
    rapidjson::Document again;
    check(BoundedJson::parse(again, masked));
  }
  return 0;
}
