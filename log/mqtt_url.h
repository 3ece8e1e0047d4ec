// Where z90log publishes: mqtt://HOST[:PORT]/TOPIC or mqtts:// for TLS, checked as MQTT and the
// client library take it, so that a target that parses is one the broker
// can be reached at and published to.
#pragma once

#include <string>

namespace z90log {

struct MqttTarget {
    std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets)
    int port = 1883;
    std::string topic;
    bool tls = false;  // mqtts://, default port 8883
};

// How z90log logs in to the broker. The password is never shown.
struct MqttLogin {
    std::string user;      // "" for none
    std::string password;  // "" for none
    std::string cafile;    // the CA that signs the broker's certificate; "" for the system's
    std::string cert, key; // a client certificate and its key, both or neither
};

// mqtt://HOST[:PORT]/TOPIC or mqtts://HOST[:PORT]/TOPIC: HOST a name or IPv4 address, or an IPv6 address
// in brackets; PORT 1-65535 (default 1883, 8883 for mqtts); TOPIC a topic one may publish to. A user or
// password in the URL is refused (the process list would show it). false
// with a reason that does not repeat a password.
bool ParseMqttUrl(const std::string& text, MqttTarget& out, std::string& error);

// A topic a client may publish to: 1 to 65535 bytes of UTF-8 without NUL,
// control characters or non-characters, no wildcard (+ or #), and not one of
// the broker's own ($SYS/...). false with the reason.
bool CheckPublishTopic(const std::string& topic, std::string& error);

}  // namespace z90log
