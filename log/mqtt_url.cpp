#include "mqtt_url.h"

#include <arpa/inet.h>
#include <mosquitto.h>

#include <cstdio>

#include "numbers.h"

namespace z90log {

namespace {

constexpr std::size_t kTopicMax = 65535;  // MQTT's two-byte length
constexpr std::size_t kHostMax = 253;     // the longest DNS name

// Up to 40 bytes of `text` for a message, bytes outside printable ASCII (and
// the quote that encloses it, and the backslash) as \xNN, so that a bad
// topic cannot garble the terminal or fill the log.
std::string Excerpt(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > 40) out += "...";
    return out;
}

// The URL as a message shows it: whatever stands before the last '@' may
// hold a password, and is left out.
std::string Shown(const std::string& url) {
    const std::size_t at = url.rfind('@');
    const std::size_t scheme = url.find("://");
    const std::string head = scheme == std::string::npos ? "" : url.substr(0, scheme + 3);
    // Appended piece by piece: GCC 12 sees a false overlap in "'" + string.
    std::string shown(1, '\'');
    shown += Excerpt(at == std::string::npos ? url : head + "***" + url.substr(at));
    shown += '\'';
    return shown;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// An IPv6 literal, with an optional zone after '%' (fe80::1%eth0).
bool IsIpv6(const std::string& text) {
    // inet_pton would stop at a NUL and take what comes before it.
    if (text.find('\0') != std::string::npos) return false;
    const std::size_t percent = text.find('%');
    const std::string address = text.substr(0, percent);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
    if (percent == std::string::npos) return true;
    const std::string zone = text.substr(percent + 1);
    if (zone.empty()) return false;
    for (const char c : zone)
        if (!IsNameChar(c)) return false;
    return true;
}

// What keeps `topic` from being published to, "" for nothing.
std::string TopicProblem(const std::string& topic) {
    if (topic.empty()) return "is empty";
    if (topic.size() > kTopicMax) return "is " + std::to_string(topic.size()) + " bytes long; MQTT takes at most 65535";
    for (std::size_t i = 0; i < topic.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(topic[i]);
        if (c < 0x20 || c == 0x7f) return "holds a control character at byte " + std::to_string(i + 1);
        if (c == '+' || c == '#') return "holds a wildcard (+ or #), which only a subscription may use";
    }
    if (topic.front() == '$')
        return "begins with '$': such topics ($SYS/...) are the broker's own, and what a client publishes there "
               "reaches no one";
    // The client library's own test, which it applies to every publish.
    if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
        return "is not valid UTF-8 (MQTT also refuses the controls U+0080-U+009F and the non-characters)";
    return "";
}

}  // namespace

bool CheckPublishTopic(const std::string& topic, std::string& error) {
    const std::string problem = TopicProblem(topic);
    if (problem.empty()) return true;
    error = "the topic '" + Excerpt(topic) + "' " + problem;
    return false;
}

bool ParseMqttUrl(const std::string& text, MqttTarget& out, std::string& error) {
    const bool tls = text.compare(0, 8, "mqtts://") == 0;
    if (!tls && text.compare(0, 7, "mqtt://") != 0) {
        error = Shown(text) + " is not mqtt://HOST[:PORT]/TOPIC or mqtts://HOST[:PORT]/TOPIC";
        return false;
    }
    const std::string rest = text.substr(tls ? 8 : 7);
    const std::size_t slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    if (hostPort.find('@') != std::string::npos) {
        error = Shown(text) +
                ": a user or password does not go in the URL, where the process list shows it to everyone: give "
                "--mqtt-user and --mqtt-password-file (or Z90LOG_MQTT_PASSWORD in the environment)";
        return false;
    }
    if (slash == std::string::npos || slash + 1 >= rest.size()) {
        error = Shown(text) + " names no topic (mqtt://HOST[:PORT]/TOPIC)";
        return false;
    }
    MqttTarget t;
    t.tls = tls;
    t.port = tls ? 8883 : 1883;
    t.topic = rest.substr(slash + 1);
    // Not the topic itself: a URL with an '@' may hold a password there.
    const std::string problem = TopicProblem(t.topic);
    if (!problem.empty()) {
        error = Shown(text) + ": the topic " + problem;
        return false;
    }

    std::string host, port;
    bool hasPort = false;
    if (!hostPort.empty() && hostPort.front() == '[') {
        // A bracketed IPv6 address keeps its colons: the port follows "]:".
        const std::size_t close = hostPort.find(']');
        if (close == std::string::npos) {
            error = Shown(text) + ": the IPv6 address has no closing ']'";
            return false;
        }
        host = hostPort.substr(1, close - 1);
        const std::string after = hostPort.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            error = Shown(text) + ": only :PORT may follow the IPv6 address";
            return false;
        }
        hasPort = !after.empty();
        if (hasPort) port = after.substr(1);
        if (!IsIpv6(host)) {
            error = Shown(text) + ": '" + Excerpt(host) + "' is not an IPv6 address";
            return false;
        }
    } else {
        const std::size_t colon = hostPort.find(':');
        if (colon != std::string::npos && hostPort.find(':', colon + 1) != std::string::npos) {
            error = Shown(text) + ": an IPv6 address goes in brackets, mqtt://[::1]:1883/TOPIC";
            return false;
        }
        host = hostPort.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort) port = hostPort.substr(colon + 1);
        for (const char c : host)
            if (!IsNameChar(c)) {
                error = Shown(text) + ": the host is a name or an address (letters, digits, '-', '.' and '_')";
                return false;
            }
        if (host.size() > kHostMax) {
            error = Shown(text) + ": the host name is longer than 253 characters";
            return false;
        }
    }
    if (host.empty()) {
        error = Shown(text) + " names no host";
        return false;
    }
    if (hasPort) {
        const auto n = z90::ParseWholeInteger(port, 1, 65535);
        if (!n) {
            error = Shown(text) + ": the port is 1-65535";
            return false;
        }
        t.port = static_cast<int>(*n);
    }
    t.host = host;
    out = t;
    return true;
}

}  // namespace z90log
