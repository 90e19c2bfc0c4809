// Any four ints give a compact JSON control message that parses back to the same values, with
// exactly the members of the message and nothing else.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "master.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int32_t v[4] = {0, 0, 0, 0};
    std::memcpy(v, data, size < sizeof(v) ? size : sizeof(v));
    const std::string text = json_send_mqtt(v[0], v[1], v[2], v[3]);

    const nlohmann::json parsed = nlohmann::json::parse(text);
    const nlohmann::json expected = {
        {"head", {{"message_type", v[0]}}},
        {"body",
         {{"pin_setctrl", {{"pin", v[1]}, {"val", v[3]}}},
          {"pwm_ctrl", {{"mode", v[2]}, {"type", 1}, {"val", v[3]}}}}},
    };
    if (parsed != expected || parsed.dump() != text ||
        text.find_first_of(" \n\t") != std::string::npos) {
        std::abort();
    }
    return 0;
}
