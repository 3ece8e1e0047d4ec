// Reads arbitrary bytes as z90log's --mqtt URL. What parses must be a target
// the client can connect to and publish to, and come out the same when
// written back; what does not parse gets a reason, in printable ASCII,
// that does not quote what stood before an '@' (a password).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mqtt_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    z90log::MqttTarget t;
    std::string error;
    if (!z90log::ParseMqttUrl(text, t, error)) {
        if (error.empty()) __builtin_trap();
        for (const char c : error)
            if (c < 0x20 || c > 0x7e) __builtin_trap();
        // What the reason quotes of the input stands in '...', odd bytes as
        // \xNN: read back as the bytes they were.
        std::vector<std::string> quoted;
        for (std::size_t open = error.find('\''); open != std::string::npos;) {
            const std::size_t close = error.find('\'', open + 1);
            if (close == std::string::npos) break;
            // The mark that stands for what was left out is not the input's.
            std::size_t from = open + 1;
            if (error.compare(from, 10, "mqtt://***") == 0) from += 10;
            std::string part;
            for (std::size_t i = from; i < close; ++i) {
                if (error[i] == '\\' && i + 3 < close && error[i + 1] == 'x') {
                    part += static_cast<char>(std::strtol(error.substr(i + 2, 2).c_str(), nullptr, 16));
                    i += 3;
                } else {
                    part += error[i];
                }
            }
            // "..." marks a cut.
            if (part.size() >= 3 && part.compare(part.size() - 3, 3, "...") == 0) part.resize(part.size() - 3);
            quoted.push_back(part);
            open = error.find('\'', close + 1);
        }
        const std::size_t at = text.rfind('@');
        if (text.rfind("mqtt://", 0) == 0 && at != std::string::npos && at > 7) {
            const std::string before = text.substr(7, at - 7);
            // (unless it also stands after the '@', which may be quoted)
            const bool alsoAfter = text.find(before, at) != std::string::npos;
            if (before.size() >= 4 && !alsoAfter)
                for (const auto& part : quoted)
                    if (part.find(before) != std::string::npos) __builtin_trap();
        }
        return 0;
    }
    if (t.host.empty() || t.port < 1 || t.port > 65535) __builtin_trap();
    if (t.host.find_first_of("/@[] ") != std::string::npos) __builtin_trap();
    std::string why;
    if (!z90log::CheckPublishTopic(t.topic, why)) __builtin_trap();
    const bool v6 = t.host.find(':') != std::string::npos;
    const std::string again =
        "mqtt://" + (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port) + "/" + t.topic;
    z90log::MqttTarget u;
    if (!z90log::ParseMqttUrl(again, u, error) || u.host != t.host || u.port != t.port || u.topic != t.topic)
        __builtin_trap();
    return 0;
}
