/*
 * Pairs raw message texts with the values that parsing them must give. The unit test compares
 * every expected value, while the fuzz target takes just each row's name and text as a seed. The
 * rows go from well-formed objects through wrongly typed fields and number limits to texts that
 * are no object and nesting at its limit.
 */
#pragma once

// Text messages of "pip", "screen-sharing" and "events" clients and what the
// connections read from them; shared by the unit test and the fuzz seeds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// An empty optional means the field must come out unset, whether its key is absent or its value
// has the wrong type. In the second case isObject stays true: one badly typed field does not make
// the whole message invalid.
struct WsClientMessageCase {
    std::string name;
    std::string text;
    bool isObject;
    std::optional<std::string> authorization;
    // Set only by an integer literal that fits: -2147483648 is kept, while 2147483648, 5.0 and 1e3
    // leave it unset.
    std::optional<int32_t> serviceId;
    std::optional<std::string> serviceName;
    std::optional<std::string> command;
};

inline const std::vector<WsClientMessageCase>& wsClientMessageCases() {
    using std::nullopt;
    // Static, because two rows hold 200,000 brackets each and should be built once. The nesting
    // limit counts the outer object: 1 + 63 arrays make 64 levels and pass, 1 + 64 make 65 and
    // fail.
    static const std::vector<WsClientMessageCase> cases = {
        {"authorization_only", R"({"authorization":"0123456789ABCDEFGHIJ"})", true, "0123456789ABCDEFGHIJ", nullopt,
         nullopt, nullopt},
        {"authorization_with_service", R"({"authorization":"tok","serviceID":12,"service_name":"Screen 1"})", true,
         "tok", 12, "Screen 1", nullopt},
        {"negative_and_extreme_ids", R"({"serviceID":-2147483648})", true, nullopt, INT32_MIN, nullopt, nullopt},
        {"id_past_int32", R"({"serviceID":2147483648})", true, nullopt, nullopt, nullopt, nullopt},
        {"id_with_fraction", R"({"serviceID":5.0})", true, nullopt, nullopt, nullopt, nullopt},
        {"id_with_exponent", R"({"serviceID":1e3})", true, nullopt, nullopt, nullopt, nullopt},
        {"id_as_text", R"({"serviceID":"5","service_name":7})", true, nullopt, nullopt, nullopt, nullopt},
        {"token_not_text", R"({"authorization":123})", true, nullopt, nullopt, nullopt, nullopt},
        {"command", R"({"command":"sendInitData"})", true, nullopt, nullopt, nullopt, "sendInitData"},
        {"command_not_text", R"({"command":["sendInitData"]})", true, nullopt, nullopt, nullopt, nullopt},
        {"white_space_around", " \n{\"command\":\"x\"}\t ", true, nullopt, nullopt, nullopt, "x"},
        {"escaped_text", R"({"service_name":"a\"b\u00e9"})", true, nullopt, nullopt, "a\"b\xc3\xa9", nullopt},
        {"nul_inside_text", std::string("{\"command\":\"a\\u0000b\"}"), true, nullopt, nullopt, nullopt,
         std::string("a\0b", 3)},
        {"empty", "", false, nullopt, nullopt, nullopt, nullopt},
        {"not_json", "hello", false, nullopt, nullopt, nullopt, nullopt},
        {"array", R"([{"authorization":"x"}])", false, nullopt, nullopt, nullopt, nullopt},
        {"scalar", "42", false, nullopt, nullopt, nullopt, nullopt},
        {"trailing_value", R"({"command":"x"} {})", false, nullopt, nullopt, nullopt, nullopt},
        {"unterminated", R"({"command":"x")", false, nullopt, nullopt, nullopt, nullopt},
        {"deep_nesting", std::string(100000, '[') + std::string(100000, ']'), false, nullopt, nullopt, nullopt,
         nullopt},
        {"nesting_at_the_limit", "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}", true,
         nullopt, nullopt, nullopt, nullopt},
        {"nesting_past_the_limit", "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", false,
         nullopt, nullopt, nullopt, nullopt},
        {"deep_nesting_in_object", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false,
         nullopt, nullopt, nullopt, nullopt},
    };
    return cases;
}
