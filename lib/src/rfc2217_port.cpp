#include "rfc2217_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "posix_port.h"
#include "posix_time.h"

namespace adq {

namespace {

using namespace posix_time;
using namespace rfc2217;

// Bytes that may wait to go out, escaped, before a write is refused: far more
// than the link ever has on its way.
constexpr size_t kOutCapacity = 4096;

// A non-blocking TCP connection to one address, made before `until`; -1 on
// failure.
int ConnectBefore(const addrinfo& a, int64_t until) {
    const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
        int err = errno;
        if (err == EINPROGRESS) {
            const short r = PollUntil(fd, POLLOUT, until);
            socklen_t len = sizeof err;
            err = r == 0 ? ETIMEDOUT : (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ? errno : err);
        }
        if (err != 0) {
            close(fd);
            return -1;
        }
    }
    // Frames are three bytes: each goes at once rather than waiting to fill
    // a segment.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

bool Rfc2217Port::Names(int number) { return IsNetworkAddress(DevicePathFor(number)); }

Rfc2217Port::Connection* Rfc2217Port::Find(Handle h) {
    if (h < 0) return nullptr;
    for (auto& c : conns_)
        if (c.fd == h) return &c;
    return nullptr;
}

const Rfc2217Port::Connection* Rfc2217Port::Find(Handle h) const {
    return const_cast<Rfc2217Port*>(this)->Find(h);
}

void Rfc2217Port::Flush(Connection& c) {
    while (!c.out.empty() && !c.gone) {
        const ssize_t r = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.gone = true;
            return;
        }
    }
}

void Rfc2217Port::Say(Connection& c, uint8_t verb, uint8_t option) {
    const int side = verb == kWill || verb == kWont ? 0 : 1;
    if (c.said[side][option] == verb) return;
    c.said[side][option] = verb;
    AppendNegotiation(c.out, verb, option);
}

void Rfc2217Port::Pump(Connection& c) {
    Flush(c);
    uint8_t raw[4096];
    std::vector<Event> events;
    while (!c.gone) {
        const ssize_t r = recv(c.fd, raw, sizeof raw, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) c.gone = true;
        if (r <= 0) break;
        // A server that holds small segments back until the last is
        // acknowledged (Nagle) would wait out the delayed acknowledgement,
        // 40 ms, for each reply byte after the first: acknowledge at once.
        // The kernel clears the setting by itself, so it is set each time.
        const int one = 1;
        (void)setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        // Read data moves to the front before more is added.
        if (c.inHead > 0 && c.inHead == c.in.size()) {
            c.in.clear();
            c.inHead = 0;
        }
        events.clear();
        c.decoder.Feed(raw, static_cast<int32_t>(r), c.in, events);
        for (Event& e : events) {
            if (e.kind == Event::kNegotiation) {
                if (e.option == kComPort && e.code == kDo) c.comPort = true;
                if (e.option == kComPort && e.code == kDont) c.comPort = false;
                if (const uint8_t answer = AnswerTo(e.code, e.option)) Say(c, answer, e.option);
            } else if (e.kind == Event::kComPortReply) {
                // The server's own notices (line and modem state) are not
                // asked for and not kept.
                if (e.code > kServerOffset + kPurgeData || e.code <= kServerOffset) continue;
                if (c.replies.size() >= 32) c.replies.erase(c.replies.begin());
                c.replies.push_back(std::move(e));
            }
        }
        if (static_cast<size_t>(r) < sizeof raw) break;
    }
    Flush(c);
}

void Rfc2217Port::Sleep(Connection& c, int64_t until) {
    if (c.gone) {
        SleepUntilNs(until);
        return;
    }
    const short events = static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT));
    const short r = PollUntil(c.fd, events, until);
    // A connection that failed reports itself ready for ever; Pump marks it
    // gone and the next sleep takes the whole time.
    if (r & (POLLERR | POLLNVAL)) c.gone = true;
}

bool Rfc2217Port::AwaitReply(Connection& c, uint8_t code, int64_t until, Event* reply) {
    for (;;) {
        Pump(c);
        for (auto it = c.replies.begin(); it != c.replies.end(); ++it) {
            if (it->code != code) continue;
            *reply = std::move(*it);
            c.replies.erase(it);
            return true;
        }
        if (c.gone || NowNs() >= until) return false;
        Sleep(c, until);
    }
}

Handle Rfc2217Port::Open(int number) {
    if (number < 1 || number > ADQ32_PORT_COUNT) return kNoPort;
    std::string host;
    uint16_t portNumber = 0;
    if (!ParseAddress(DevicePathFor(number), &host, &portNumber)) return kNoPort;
    Connection* slot = nullptr;
    for (auto& c : conns_)
        if (c.fd == kNoPort) {
            slot = &c;
            break;
        }
    if (!slot) return kNoPort;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(portNumber).c_str(), &hints, &found) != 0) return kNoPort;
    const int64_t connectUntil = MsBoundaryAfter(kNetConnectMs);
    int fd = -1;
    for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) fd = ConnectBefore(*a, connectUntil);
    freeaddrinfo(found);
    if (fd < 0) return kNoPort;

    Connection& c = *slot;
    c = Connection{};
    c.fd = fd;
    Say(c, kWill, kComPort);
    Say(c, kWill, kBinary);
    Say(c, kDo, kBinary);
    Say(c, kWill, kSuppressGoAhead);
    Say(c, kDo, kSuppressGoAhead);
    const int64_t until = MsBoundaryAfter(kNetNegotiateMs);
    for (;;) {
        Pump(c);
        if (c.comPort || c.gone || c.said[0][kComPort] == kWont || NowNs() >= until) break;
        Sleep(c, until);
    }
    if (!c.comPort || c.gone) {
        close(fd);
        c = Connection{};
        return kNoPort;
    }
    // What the server said before the line was set up is no data of the
    // unit's.
    c.in.clear();
    c.inHead = 0;
    return fd;
}

bool Rfc2217Port::Setup(Handle h, int32_t baud, uint32_t, uint32_t) {
    Connection* c = Find(h);
    if (!c || c->gone || baud <= 0) return false;
    c->replies.clear();
    AppendCommand(c->out, kSetDataSize, {8});
    AppendCommand(c->out, kSetParity, {kParityNone});
    AppendCommand(c->out, kSetStopSize, {kOneStopBit});
    AppendCommand(c->out, kSetControl, {kNoFlowControl});
    AppendCommand(c->out, kSetControl, {kDtrOn});
    AppendCommand(c->out, kSetControl, {kRtsOff});
    // Last, so that its reply follows the others'.
    AppendCommand(c->out, kSetBaudRate, BaudValue(static_cast<uint32_t>(baud)));
    Event reply{};
    if (!AwaitReply(*c, kServerOffset + kSetBaudRate, MsBoundaryAfter(kNetReplyMs), &reply)) return false;
    if (reply.value != BaudValue(static_cast<uint32_t>(baud))) return false;
    // A size the server answered with another value is not the line asked.
    const std::pair<uint8_t, uint8_t> sizes[] = {
        {kSetDataSize, 8}, {kSetParity, kParityNone}, {kSetStopSize, kOneStopBit}};
    for (const Event& e : c->replies)
        for (const auto& [command, value] : sizes)
            if (e.code == kServerOffset + command && (e.value.size() != 1 || e.value[0] != value)) return false;
    c->replies.clear();
    c->baud = baud;
    return true;
}

void Rfc2217Port::Close(Handle h) {
    Connection* c = Find(h);
    if (!c) return;
    // Bytes still waiting here (the close sequence) get a bounded chance to
    // leave; then the far side sees the end of the connection after them.
    const int64_t until = MsBoundaryAfter(kNetReplyMs);
    while (!c->out.empty() && !c->gone && NowNs() < until) {
        Flush(*c);
        if (!c->out.empty()) Sleep(*c, until);
    }
    close(c->fd);  // never retried: the descriptor is gone whatever close says
    *c = Connection{};
}

bool Rfc2217Port::Write(Handle h, uint8_t byte) { return WriteSome(h, &byte, 1) == 1; }

int32_t Rfc2217Port::WriteSome(Handle h, const uint8_t* bytes, int32_t n) {
    Connection* c = Find(h);
    if (!c || n <= 0) return 0;
    Flush(*c);
    if (c->gone) return 0;
    int32_t taken = 0;
    while (taken < n && c->out.size() + (bytes[taken] == kIac ? 2 : 1) <= kOutCapacity)
        AppendData(c->out, bytes + taken++, 1);
    Flush(*c);
    return taken;
}

bool Rfc2217Port::Read(Handle h, uint8_t* byte) { return ReadSome(h, byte, 1) == 1; }

int32_t Rfc2217Port::ReadSome(Handle h, uint8_t* bytes, int32_t n) {
    Connection* c = Find(h);
    if (!c || n <= 0) return 0;
    Pump(*c);
    const size_t count = std::min(static_cast<size_t>(n), c->in.size() - c->inHead);
    std::copy_n(c->in.begin() + static_cast<std::ptrdiff_t>(c->inHead), count, bytes);
    c->inHead += count;
    return static_cast<int32_t>(count);
}

void Rfc2217Port::PurgeWith(Handle h, uint8_t what) {
    Connection* c = Find(h);
    if (!c) return;
    Pump(*c);
    c->in.clear();
    c->inHead = 0;
    for (auto it = c->replies.begin(); it != c->replies.end();)
        it = it->code == kServerOffset + kPurgeData ? c->replies.erase(it) : it + 1;
    AppendCommand(c->out, kPurgeData, {what});
    if (!c->purgeReplies) {
        Flush(*c);
        return;
    }
    Event reply{};
    if (AwaitReply(*c, kServerOffset + kPurgeData, MsBoundaryAfter(kNetReplyMs), &reply)) {
        // Data after the reply left the far line after the purge: it stays.
        c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(std::min(reply.at, c->in.size())));
        c->inHead = 0;
        for (Event& e : c->replies) e.at = e.at > reply.at ? e.at - reply.at : 0;
    } else if (!c->gone) {
        // A server that does not answer is not waited for again.
        c->purgeReplies = false;
        c->in.clear();
        c->inHead = 0;
    }
}

void Rfc2217Port::Purge(Handle h) { PurgeWith(h, kPurgeBoth); }

void Rfc2217Port::PurgeInput(Handle h) { PurgeWith(h, kPurgeReceive); }

void Rfc2217Port::Drain(Handle h, int32_t ms) {
    Connection* c = Find(h);
    if (!c || ms <= 0) return;
    const int64_t until = MsBoundaryAfter(ms);
    for (;;) {
        Flush(*c);
        int unsent = 0;
        if (c->gone || (c->out.empty() && (ioctl(c->fd, SIOCOUTQNSD, &unsent) != 0 || unsent <= 0))) return;
        const int64_t now = NowNs();
        if (now >= until) return;
        // The kernel has no wait for "sent": look each ms.
        SleepUntilNs(now + kNsPerMs < until ? now + kNsPerMs : until);
    }
}

bool Rfc2217Port::Status(Handle h, PortStatus* status) {
    Connection* c = Find(h);
    if (!c) return false;
    Pump(*c);
    int unsent = 0;
    if (ioctl(c->fd, SIOCOUTQ, &unsent) != 0) unsent = 0;
    status->inQueue = static_cast<uint32_t>(c->in.size() - c->inHead);
    status->outQueue = static_cast<uint32_t>(c->out.size()) + static_cast<uint32_t>(unsent > 0 ? unsent : 0);
    return true;
}

void Rfc2217Port::Wait(Handle h, int32_t ms, bool write) {
    if (ms <= 0) return;
    const int64_t until = MsBoundaryAfter(ms);
    Connection* c = Find(h);
    if (!c) {
        SleepUntilNs(until);
        return;
    }
    for (;;) {
        if (write) Flush(*c);
        else Pump(*c);
        // Negotiation alone, or a gone connection, is no byte to read; a
        // gone connection takes no byte to write.
        const bool ready = write ? !c->gone && c->out.size() < kOutCapacity : c->inHead < c->in.size();
        if (ready || NowNs() >= until) return;
        Sleep(*c, until);
    }
}

void Rfc2217Port::WaitLineTime(Handle h, int32_t count, int32_t ms) {
    const Connection* c = Find(h);
    if (!c || c->baud <= 0 || count <= 0 || ms <= 0) return;
    // The far line's time for the bytes, never past the boundary `ms` names.
    const int64_t until = NowNs() + static_cast<int64_t>(count) * 10 * kNsPerS / c->baud;
    const int64_t limit = MsBoundaryAfter(ms);
    SleepUntilNs(until < limit ? until : limit);
}

}  // namespace adq
