// Where z90log publishes: mqtt://HOST[:PORT]/TOPIC, checked as MQTT and the
// client library take it, so that a target that parses is one the broker
// can be reached at and published to.
#pragma once

#include <string>

namespace z90log {

struct MqttTarget {
    std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets)
    int port = 1883;
    std::string topic;
};

// mqtt://HOST[:PORT]/TOPIC: HOST a name or IPv4 address, or an IPv6 address
// in brackets; PORT 1-65535; TOPIC a topic one may publish to. A user or
// password in the URL is refused (the process list would show it). false
// with a reason that does not repeat a password.
bool ParseMqttUrl(const std::string& text, MqttTarget& out, std::string& error);

// A topic a client may publish to: 1 to 65535 bytes of UTF-8 without NUL,
// control characters or non-characters, no wildcard (+ or #), and not one of
// the broker's own ($SYS/...). false with the reason.
bool CheckPublishTopic(const std::string& topic, std::string& error);

}  // namespace z90log
