// A serial port on the network: telnet with the COM-PORT option over a TCP
// connection (POSIX sockets), for a COM<n> whose device is
// "rfc2217://HOST:PORT". The unit sits on the far side's serial line, so the
// line settings, purges and line times are the far line's.
#pragma once

#include <cstdint>
#include <vector>

#include "port.h"
#include "rfc2217_codec.h"

namespace adq {

// Time limits of the network's own steps. A serial port opens and sets up at
// once; these bound what the network adds.
inline constexpr int32_t kNetConnectMs = NET_CONNECT_MS;      // the TCP connection
inline constexpr int32_t kNetNegotiateMs = NET_NEGOTIATE_MS;  // the server's DO COM-PORT
inline constexpr int32_t kNetReplyMs = 1000;      // a line setting's or purge's reply

// Waits sleep in poll() to the millisecond boundary of the monotonic clock,
// as the termios port's do.
class Rfc2217Port final : public Port {
public:
    // Whether COM<number>'s device is a network address.
    static bool Names(int number);
    // Whether `h` is a connection this port opened.
    bool Owns(Handle h) const { return Find(h) != nullptr; }

    // Connects to the address of COM<number> and negotiates the COM-PORT
    // option; kNoPort when the address is bad, the host unknown, the
    // connection refused or late, or the server does not speak the option.
    Handle Open(int number) override;
    // Rate, 8N1, no flow control, DTR on, RTS off on the far line. The rate
    // is in force there when this returns: the server's reply is awaited
    // (at most kNetReplyMs) and must name the rate asked. A DTR or RTS
    // reply is not awaited: a server on a line without modem lines never
    // sends one.
    bool Setup(Handle h, int32_t baud, uint32_t inQueue, uint32_t outQueue) override;
    void Close(Handle h) override;
    bool Write(Handle h, uint8_t byte) override;
    int32_t WriteSome(Handle h, const uint8_t* bytes, int32_t n) override;
    bool Read(Handle h, uint8_t* byte) override;
    int32_t ReadSome(Handle h, uint8_t* bytes, int32_t n) override;
    // Both purges wait for the server's reply (at most kNetReplyMs) and
    // discard every byte that came before it: what the far line had
    // received when the purge reached it.
    void Purge(Handle h) override;
    void PurgeInput(Handle h) override;
    // Until the bytes written have left this host.
    void Drain(Handle h, int32_t ms) override;
    bool Status(Handle h, PortStatus* status) override;
    void WaitReadable(Handle h, int32_t ms) override { Wait(h, ms, false); }
    void WaitWritable(Handle h, int32_t ms) override { Wait(h, ms, true); }
    void WaitLineTime(Handle h, int32_t count, int32_t ms) override;

private:
    struct Connection {
        Handle fd = kNoPort;
        bool gone = false;          // the peer closed or the connection failed
        bool comPort = false;       // the server took the COM-PORT option
        bool purgeReplies = true;   // the server answers purges (until one is late)
        int32_t baud = 0;
        rfc2217::Decoder decoder;
        std::vector<uint8_t> in;    // data received, not yet read
        size_t inHead = 0;
        std::vector<uint8_t> out;   // bytes for the connection, not yet sent
        std::vector<rfc2217::Event> replies;  // COM-PORT replies not yet looked at
        uint8_t said[2][256] = {};  // the last verb sent of each option: ours, theirs
    };
    Connection* Find(Handle h);
    const Connection* Find(Handle h) const;
    // Sends what waits to go out, as far as the socket takes it; never waits.
    void Flush(Connection& c);
    // Reads what waits on the socket and decodes it, answering negotiations;
    // never waits.
    void Pump(Connection& c);
    // Sleeps until the socket may be read (or written, while bytes wait to
    // go out) or `until` (ns on the monotonic clock) comes.
    void Sleep(Connection& c, int64_t until);
    // Until a byte may be read (or written, `write`) or `ms` have passed.
    void Wait(Handle h, int32_t ms, bool write);
    // Waits until `until` for a reply with `code`; it is removed from the
    // replies and returned through *reply.
    bool AwaitReply(Connection& c, uint8_t code, int64_t until, rfc2217::Event* reply);
    void Say(Connection& c, uint8_t verb, uint8_t option);
    void PurgeWith(Handle h, uint8_t what);

    Connection conns_[ADQ32_PORT_COUNT];
};

}  // namespace adq
