// Fuzz target: arbitrary bytes as the mDNS browsing tool's output and as a
// "list" answer of the camera's parameter web interface.
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "api/networkEndpoints.h"
#include "networkAnswerCases.h"
#include "support/fuzzSeeds.h"
#include "utils/vapixAccess.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    for (const auto& c : cameraListCases()) out.push_back({std::string("list_") + c.name, c.output});
    for (const auto& c : paramAnswerCases()) out.push_back({std::string("param_") + c.name, c.body});
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The list is always a JSON array of objects with two strings.
    rapidjson::Document list;
    list.Parse(cameraListJson(text).c_str());
    if (list.HasParseError() || !list.IsArray()) __builtin_trap();
    for (const auto& camera : list.GetArray())
        if (!camera.IsObject() || !camera["name"].IsString() || !camera["ip"].IsString()) __builtin_trap();
    std::string value;
    if (ParamsManager2::ParseListAnswer(text, value) && value.size() >= size) __builtin_trap();
    return 0;
}
