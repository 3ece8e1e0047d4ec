// The bytes of a serial port carried over telnet with the COM-PORT option:
// the address form, the data escape, the option's commands and a decoder of
// what the server sends. Pure functions and one state machine, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_path.h"

namespace adq::rfc2217 {

// Telnet's command bytes and the options this client speaks.
inline constexpr uint8_t kIac = TELNET_IAC, kDont = 254, kDo = TELNET_DO, kWont = 252, kWill = TELNET_WILL;
inline constexpr uint8_t kSb = 250, kSe = 240;
inline constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = TELNET_COM_PORT;

// The COM-PORT commands the client sends; the server answers each with the
// same code plus kServerOffset.
enum Command : uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kPurgeData = 12,
};
inline constexpr uint8_t kServerOffset = 100;
// Values of the commands above.
inline constexpr uint8_t kParityNone = 1, kOneStopBit = 1;
inline constexpr uint8_t kNoFlowControl = 1, kDtrOn = 8, kRtsOff = 12;
inline constexpr uint8_t kPurgeReceive = 1, kPurgeBoth = 3;

// What names a port on the network: "rfc2217://HOST:PORT", HOST a name, an
// IPv4 address or an IPv6 address in brackets, PORT 1 to 65535.
inline constexpr char kScheme[] = NET_SCHEME;
bool IsNetworkAddress(const std::string& device);
// The host (without brackets) and the port of an address; false when it is
// not one.
bool ParseAddress(const std::string& device, std::string* host, uint16_t* port);

// `n` data bytes as they go on the connection: 255 doubled.
void AppendData(std::vector<uint8_t>& out, const uint8_t* bytes, int32_t n);
// One COM-PORT command with its value, the value's 255s doubled.
void AppendCommand(std::vector<uint8_t>& out, uint8_t command, const std::vector<uint8_t>& value);
// The client's SET-BAUDRATE: four bytes, most significant first.
std::vector<uint8_t> BaudValue(uint32_t baud);
// A negotiation: IAC, verb, option.
void AppendNegotiation(std::vector<uint8_t>& out, uint8_t verb, uint8_t option);
// The client's stand on the server's WILL/WONT/DO/DONT of `option`: it takes
// BINARY and SUPPRESS-GO-AHEAD both ways and COM-PORT on its own side, and
// refuses the rest. The answer is sent only when it is not what the client
// last said of that option, so that no two sides loop. 0 for a verb that is
// none of the four.
uint8_t AnswerTo(uint8_t verb, uint8_t option);

// Something other than data that the server sent.
struct Event {
    enum Kind : uint8_t { kNegotiation, kComPortReply, kOtherSubnegotiation } kind;
    uint8_t code = 0;             // the verb, or the COM-PORT reply code
    uint8_t option = 0;           // the option of a negotiation
    std::vector<uint8_t> value;   // a reply's value, unescaped
    size_t at = 0;                // the count of data bytes in `data` before it
};

// Splits what the server sends into data and events, across any cut of the
// stream into pieces.
class Decoder {
public:
    // Appends the data bytes of `bytes` to `data` and the events to `events`;
    // each event notes how much of `data` came before it.
    void Feed(const uint8_t* bytes, int32_t n, std::vector<uint8_t>& data, std::vector<Event>& events);

private:
    enum State : uint8_t { kData, kCommand, kOption, kSubData, kSubIac } state_ = kData;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sub_;
};

}  // namespace adq::rfc2217
