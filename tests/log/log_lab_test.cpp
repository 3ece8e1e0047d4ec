// z90log as a lab service, against z90sim: the service recipe's own
// options, systemd's readiness, status and watchdog on a datagram socket
// the test reads, names and scales in the lines, and the metrics scraped
// with promtool and by a real Prometheus server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "log_process.h"
#include "settings_file.h"
#include "sim_process.h"

namespace z90log::test {
namespace {

// Channel 0 rises, channel 1 holds 1000 mV; the unit's clock runs 20 times
// fast, so the default interval of 2 s passes in 0.1 s.
const std::vector<std::string> kUnit = {"--no-pacing", "--scan-speed", "20", "--input",
                                        "0=ramp,low=0,high=5000,period=1000", "--input", "1=dc,level=1000"};

// A plain HTTP GET of 127.0.0.1:port, bounded by a few seconds; the status
// line's code and the body, or code -1.
struct Reply {
    int code = -1;
    std::string body;
};

Reply Get(int port, const std::string& target) {
    Reply r;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::string all;
            char chunk[4096];
            for (ssize_t n; (n = recv(s, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
            std::smatch m;
            if (std::regex_search(all, m, std::regex(R"(^HTTP/1\.[01] (\d{3}))"))) r.code = std::stoi(m[1]);
            const std::size_t body = all.find("\r\n\r\n");
            if (body != std::string::npos) r.body = all.substr(body + 4);
        }
    }
    close(s);
    return r;
}

// The datagram socket of NOTIFY_SOCKET: what the service manager would read.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    // Reads what comes for `seconds`, each message with the time it came.
    void Read(double seconds) {
        const double end = Now() + seconds;
        while (Now() < end) {
            char text[4096];
            const ssize_t n = recv(fd_, text, sizeof text, 0);
            if (n > 0) got_.push_back({Now(), std::string(text, static_cast<std::size_t>(n))});
        }
    }
    // Reads until a message holds `what`, for at most `seconds`.
    bool ReadUntil(const std::string& what, double seconds) {
        return WaitUntil(
            [&] {
                Read(0.1);
                for (const auto& m : got_)
                    if (m.text.find(what) != std::string::npos) return true;
                return false;
            },
            seconds);
    }
    struct Message {
        double at;
        std::string text;
    };
    const std::vector<Message>& got() const { return got_; }
    int Count(const std::string& what) const {
        int n = 0;
        for (const auto& m : got_) n += m.text.find(what) != std::string::npos;
        return n;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<Message> got_;
};

class LogLab : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        setenv("ADQ32_COM1", link_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
    }
    std::unique_ptr<adq::test::SimProcess> StartUnit() {
        auto sim = std::make_unique<adq::test::SimProcess>(Z90SIM_PATH, kUnit, link_, dir_.File("sim.log"));
        EXPECT_TRUE(sim->ready());
        return sim;
    }
    std::unique_ptr<Process> StartLog(const std::vector<std::string>& args) {
        auto p = std::make_unique<Process>(Z90LOG_PATH, args, dir_.File("stdout"), err_);
        EXPECT_TRUE(p->started());
        return p;
    }
    std::string Err() const { return ReadText(err_); }

    TempDir dir_{"z90log-lab"};
    const std::string link_ = dir_.File("com1");
    const std::string err_ = dir_.File("stderr");
};

// The words of Z90LOG_OPTIONS in the first line of `text` that sets it.
std::vector<std::string> RecipeOptions(const std::string& text) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(Z90LOG_OPTIONS=([^'\n]*))"))) return {};
    std::vector<std::string> words;
    std::istringstream in(m[1].str());
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

TEST_F(LogLab, ServiceRecipeRunsAsWrittenWithTheConsolesDefaultSettings) {
    const std::vector<std::string> fromUnit = RecipeOptions(ReadText(Z90LOG_SERVICE));
    const std::vector<std::string> fromReadme = RecipeOptions(ReadText(ADQ32_README));
    ASSERT_FALSE(fromUnit.empty());
    EXPECT_EQ(fromUnit, fromReadme) << "the unit's comment and the README give other recipes";

    // The console's settings file as it saves it untouched, where the
    // recipe names it, and the metrics on a free port.
    const std::string cfg = dir_.File("z90term.cfg");
    ASSERT_TRUE(z90test::WriteSettings(cfg, z90test::Settings()));
    const int port = FreeLocalPort();
    std::vector<std::string> args = {"--port", "1", "--output", dir_.File("COM1.csv")};
    for (std::string w : fromUnit) {
        if (w == "/etc/z90log/z90term.cfg") w = cfg;
        if (w == "9290") w = std::to_string(port);
        args.push_back(w);
    }
    args.insert(args.end(), {"--count", "3"});
    auto sim = StartUnit();
    auto log = StartLog(args);
    ASSERT_EQ(log->Wait(60), 0) << Err();
    EXPECT_EQ(Lines(ReadText(dir_.File("COM1.csv"))).size(), 4u) << Err();
}

TEST_F(LogLab, ReadyAfterTheFirstSignOnThenStatusAndWatchdogPings) {
    NotifySocket notify(dir_.File("notify"));
    ASSERT_TRUE(notify.ok());
    setenv("NOTIFY_SOCKET", dir_.File("notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);
    // No unit yet: signing on fails, and the service is not ready.
    auto log = StartLog({"--retry-max", "1", "--output", dir_.File("out.csv")});
    notify.Read(2.5);
    EXPECT_EQ(notify.Count("READY=1"), 0) << "ready before any sign-on";
    EXPECT_GE(notify.Count("STATUS=COM1: 0 scans, "), 1);
    EXPECT_NE(notify.Count("signing on"), 0);
    // Pings every 0.1 s while it tries, for all the pauses.
    const int early = notify.Count("WATCHDOG=1");
    EXPECT_GE(early, 15) << "pings in 2.5 s at half of 0.2 s";

    auto sim = StartUnit();
    ASSERT_TRUE(notify.ReadUntil("READY=1", 15)) << Err();
    ASSERT_TRUE(notify.ReadUntil("STATUS=COM1: 3 scans, ", 15)) << Err();
    EXPECT_EQ(notify.Count("READY=1"), 1);
    // READY=1 comes with the first status of a unit that scans.
    for (const auto& m : notify.got())
        if (m.text.find("READY=1") != std::string::npos) {
            EXPECT_NE(m.text.find("STATUS=COM1: 0 scans, "), std::string::npos) << m.text;
            EXPECT_EQ(m.text.find("signing on"), std::string::npos) << m.text;
        }
    const int before = notify.Count("WATCHDOG=1");
    notify.Read(1.0);
    EXPECT_GE(notify.Count("WATCHDOG=1") - before, 7) << "pings while scanning";
    log->Signal(SIGTERM);
    EXPECT_EQ(log->Wait(20), 0) << Err();
    notify.Read(0.3);
    EXPECT_EQ(notify.Count("STOPPING=1"), 1);
}

TEST_F(LogLab, NoWatchdogPingsWithoutAWatchdog) {
    NotifySocket notify(dir_.File("notify"));
    ASSERT_TRUE(notify.ok());
    setenv("NOTIFY_SOCKET", dir_.File("notify").c_str(), 1);
    auto sim = StartUnit();
    auto log = StartLog({"--count", "5", "--sample-rate", "1027", "--interval", "0.25", "--output", dir_.File("out.csv")});
    ASSERT_EQ(log->Wait(30), 0) << Err();
    notify.Read(0.3);
    EXPECT_EQ(notify.Count("READY=1"), 1);
    EXPECT_EQ(notify.Count("WATCHDOG=1"), 0);
}

TEST_F(LogLab, NamesAndScalesInTheHeaderTheLinesAndTheMessages) {
    auto sim = StartUnit();
    const std::string channels = dir_.File("channels");
    z90test::WriteText(channels, "name 0.0=ramp\nscale 1.0=0.1,-25,degC\n");
    const std::vector<std::string> common = {"--scan-list", "0:0,1:0", "--channels", channels, "--name", "1.0=inlet",
                                             "--count", "2"};
    std::vector<std::string> csv = common;
    csv.insert(csv.end(), {"--output", dir_.File("out.csv")});
    ASSERT_EQ(StartLog(csv)->Wait(30), 0) << Err();
    const auto lines = Lines(ReadText(dir_.File("out.csv")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "time,unit_time,run,scan,ramp,inlet,inlet_degC");
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(,2,[0-9.]+,1000\.000,75(\.0+)?$)"))) << lines[2];

    std::vector<std::string> jsonl = common;
    jsonl.insert(jsonl.end(), {"--format", "jsonl", "--output", dir_.File("out.jsonl")});
    ASSERT_EQ(StartLog(jsonl)->Wait(30), 0) << Err();
    const auto messages = Lines(ReadText(dir_.File("out.jsonl")));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[1].find(",\"mv\":["), std::string::npos) << messages[1];
    EXPECT_NE(messages[1].find("\"points\":[{\"position\":\"0.0\",\"name\":\"ramp\",\"mv\":"), std::string::npos)
        << messages[1];
    EXPECT_NE(messages[1].find("{\"position\":\"1.0\",\"name\":\"inlet\",\"mv\":1000.000,\"value\":75,\"unit\":\"degC\"}"),
              std::string::npos)
        << messages[1];
}

TEST_F(LogLab, MetricsRefusedAddressOrTakenPortLeaveNoFile) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string taken = std::to_string(ntohs(a.sin_port));
    struct Case {
        std::string address;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"example.org:9290", 2, "is no IPv4 address"},
        {"70000", 2, "is not 1-65535"},
        {taken, 1, "cannot serve the metrics on 127.0.0.1:" },
    };
    const std::string out = dir_.File("out.csv");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(StartLog({"--metrics", c.address, "--output", out})->Wait(20), c.status);
        EXPECT_NE(Err().find(c.said), std::string::npos) << Err();
        struct stat st{};
        EXPECT_NE(stat(out.c_str(), &st), 0) << "the refused run made " << out;
        unlink(err_.c_str());
    }
    close(listener);
}

// The value of the first series that Prometheus gives for `query`, or "".
std::string Query(int port, const std::string& query) {
    std::string escaped;
    for (const unsigned char c : query) {
        if (std::isalnum(c) || c == '_') {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    const Reply r = Get(port, "/api/v1/query?query=" + escaped);
    std::smatch m;
    if (r.code != 200 || !std::regex_search(r.body, m, std::regex(R"re("value":\[[0-9.]+,"([^"]+)"\])re"))) return "";
    return m[1];
}

TEST_F(LogLab, MetricsPassPromtoolAndARealPrometheusReadsThemBack) {
    if (std::system("command -v prometheus >/dev/null 2>&1 && command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "prometheus and promtool are not installed (Debian package prometheus)";
    auto sim = StartUnit();
    const int port = FreeLocalPort();
    auto log = StartLog({"--scan-list", "0:0,1:0", "--name", "1.0=inlet", "--scale", "1.0=0.1,-25,degC", "--metrics",
                         std::to_string(port), "--output", dir_.File("out.csv")});
    Reply r;
    ASSERT_TRUE(WaitUntil([&] { return (r = Get(port, "/metrics")).body.find("z90_input_volts") != std::string::npos; }, 15))
        << Err();
    EXPECT_EQ(r.code, 200);
    z90test::WriteText(dir_.File("scraped"), r.body);
    EXPECT_EQ(std::system(("promtool check metrics < '" + dir_.File("scraped") + "'").c_str()), 0) << r.body;
    EXPECT_TRUE(std::regex_search(
        r.body, std::regex(R"(\nz90_input_volts\{unit="COM1",channel="1",code="0",name="inlet"\} (1|0\.9999\d+)\n)")))
        << r.body;
    EXPECT_EQ(Get(port, "/").code, 404);

    // A Prometheus of its own, scraping every second.
    const int web = FreeLocalPort();
    z90test::WriteText(dir_.File("prometheus.yml"),
                       "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                       "scrape_configs:\n  - job_name: z90log\n    static_configs:\n      - targets: ['127.0.0.1:" +
                           std::to_string(port) + "']\n");
    Process prometheus("/usr/bin/prometheus",
                       {"--config.file=" + dir_.File("prometheus.yml"), "--storage.tsdb.path=" + dir_.File("tsdb"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                       dir_.File("prometheus.out"), dir_.File("prometheus.err"));
    ASSERT_TRUE(prometheus.started());
    std::string scaled, scans;
    ASSERT_TRUE(WaitUntil(
        [&] {
            scaled = Query(web, "z90_input_scaled{job=\"z90log\",name=\"inlet\",quantity_unit=\"degC\"}");
            scans = Query(web, "z90_scans_total{job=\"z90log\",unit=\"COM1\"}");
            return !scaled.empty() && !scans.empty();
        },
        25))
        << ReadText(dir_.File("prometheus.err")).substr(0, 4000);
    EXPECT_NEAR(std::stod(scaled), 75.0, 0.01);
    EXPECT_GE(std::stoll(scans), 1);

    // The server goes with the program, at once, while Prometheus scrapes.
    log->Signal(SIGTERM);
    EXPECT_EQ(log->Wait(10), 0) << Err();
    EXPECT_EQ(Get(port, "/metrics").code, -1);
    prometheus.Signal(SIGTERM);
    EXPECT_NE(prometheus.Wait(20), -1);
}

}  // namespace
}  // namespace z90log::test
