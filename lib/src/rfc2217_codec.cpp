/*
 * Checks and splits network port addresses, and converts between serial data and the escaped byte
 * stream that carries it. On the way out, the append functions add to a buffer the caller owns,
 * and command values pass through the same escaping as plain data. On the way in, the decoder
 * undoes that escaping one byte at a time and separates data from negotiations and
 * subnegotiations. It only reports a negotiation; the caller gets the reply verb from AnswerTo and
 * sends it.
 */
#include "rfc2217_codec.h"

#include <cstdlib>
#include <cstring>

namespace adq::rfc2217 {

bool IsNetworkAddress(const std::string& device) { return device.rfind(kScheme, 0) == 0; }

// Both outputs are written only after every check has passed, so a false return leaves them
// untouched; either pointer may be null.
bool ParseAddress(const std::string& device, std::string* host, uint16_t* port) {
    if (!IsNetworkAddress(device)) return false;
    const std::string rest = device.substr(std::strlen(kScheme));
    std::string h;
    size_t colon = std::string::npos;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        // For "[::1]:4000", `close` is 4, so the host is the three characters "::1" and the port
        // digits start after index 5.
        h = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        h = rest.substr(0, colon);
        // An IPv6 address without brackets would be ambiguous.
        if (h.find(':') != std::string::npos) return false;
    }
    const std::string digits = rest.substr(colon + 1);
    // The five-digit cap keeps strtol far from overflow; leading zeros within it pass, so "00080"
    // gives 80.
    if (h.empty() || digits.empty() || digits.size() > 5 || h.find_first_of("/ \t") != std::string::npos) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    const long number = std::strtol(digits.c_str(), nullptr, 10);
    if (number < 1 || number > 65535) return false;
    if (host) *host = h;
    if (port) *port = static_cast<uint16_t>(number);
    return true;
}

void AppendData(std::vector<uint8_t>& out, const uint8_t* bytes, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == kIac) out.push_back(kIac);
    }
}

void AppendCommand(std::vector<uint8_t>& out, uint8_t command, const std::vector<uint8_t>& value) {
    // The framing bytes go in raw, because a doubled IAC here would read as data; only the value
    // is escaped.
    out.insert(out.end(), {kIac, kSb, kComPort, command});
    AppendData(out, value.data(), static_cast<int32_t>(value.size()));
    out.insert(out.end(), {kIac, kSe});
}

std::vector<uint8_t> BaudValue(uint32_t baud) {
    // Each cast keeps the low eight bits: 9600 is 0x2580 and gives 0, 0, 0x25, 0x80.
    return {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 8),
            static_cast<uint8_t>(baud)};
}

void AppendNegotiation(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
    out.insert(out.end(), {kIac, verb, option});
}

uint8_t AnswerTo(uint8_t verb, uint8_t option) {
    const bool bothWays = option == kBinary || option == kSuppressGoAhead;
    switch (verb) {
        case kWill: return bothWays ? kDo : kDont;
        case kWont: return kDont;
        // COM-PORT is accepted only here: the server's DO gets WILL, while its own WILL gets DONT
        // above.
        case kDo: return bothWays || option == kComPort ? kWill : kWont;
        case kDont: return kWont;
        default: return 0;
    }
}

// The state, pending verb and partial subnegotiation persist between calls, so a sequence cut
// anywhere resumes with the next piece; use one decoder per stream, fed in order.
void Decoder::Feed(const uint8_t* bytes, int32_t n, std::vector<uint8_t>& data, std::vector<Event>& events) {
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        switch (state_) {
            case kData:
                if (b == kIac) state_ = kCommand;
                else data.push_back(b);
                break;
            case kCommand:
                if (b == kIac) {
                    data.push_back(kIac);
                    state_ = kData;
                } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                    verb_ = b;
                    state_ = kOption;
                } else if (b == kSb) {
                    sub_.clear();
                    state_ = kSubData;
                } else {
                    // NOP, GA, a data mark and the like carry nothing here.
                    state_ = kData;
                }
                break;
            case kOption:
                // The position counts from the start of `data`, including bytes left there by
                // earlier calls.
                events.push_back({Event::kNegotiation, verb_, b, {}, data.size()});
                state_ = kData;
                break;
            case kSubData:
                if (b == kIac) state_ = kSubIac;
                else sub_.push_back(b);
                break;
            case kSubIac:
                if (b == kIac) {
                    sub_.push_back(kIac);
                    state_ = kSubData;
                } else {
                    // IAC SE ends it; any other command after IAC ends it too,
                    // for a server that forgets the SE.
                    if (sub_.size() >= 2 && sub_[0] == kComPort)
                        events.push_back({Event::kComPortReply, sub_[1], 0, {sub_.begin() + 2, sub_.end()}, data.size()});
                    else
                        events.push_back({Event::kOtherSubnegotiation, sub_.empty() ? uint8_t{0} : sub_[0], 0, {}, data.size()});
                    sub_.clear();
                    state_ = kData;
                }
                break;
        }
    }
}

}  // namespace adq::rfc2217
