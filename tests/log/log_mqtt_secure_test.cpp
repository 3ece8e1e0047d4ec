// z90log against a mosquitto that takes only known users (a password file
// made by mosquitto_passwd) and TLS, with certificates the test makes with
// openssl: the right login publishes every scan, each refusal ends z90log
// with status 2 and its reason, and the password shows nowhere.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_process.h"
#include "mqtt_subscriber.h"
#include "sim_process.h"

namespace z90log::test {
namespace {

using z90test::WriteText;

const char* const kBroker = "/usr/sbin/mosquitto";
const char* const kUser = "z90";
const char* const kPassword = "Pw-7f3c-never-shown";


bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A CA, a second CA nobody trusts, a server certificate for 127.0.0.1 and
// localhost, one for another name, and a client certificate; all signed by
// the first CA.
bool MakeCertificates(const std::string& dir) {
    const std::string o = "cd '" + dir + "' && ";
    const char* quiet = " >/dev/null 2>&1";
    auto ca = [&](const char* name) {
        return Run(o + "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                   ".crt -days 2 -subj /CN=" + name + quiet);
    };
    auto sign = [&](const char* name, const char* san) {
        return Run(o + "openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                   ".csr -subj /CN=" + name + quiet) &&
               Run(o + "printf 'subjectAltName=" + san + "\\n' > " + name + ".ext") &&
               Run(o + "openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " +
                   name + ".crt -days 2 -extfile " + name + ".ext" + quiet);
    };
    return ca("ca") && ca("other") && sign("server", "IP:127.0.0.1,DNS:localhost") &&
           sign("wrong", "DNS:wrong.example") && sign("client", "DNS:z90log");
}

// The password goes to mosquitto_passwd on its standard input.
bool MakePasswordFile(const std::string& path) {
    std::FILE* p = popen(("mosquitto_passwd -c '" + path + "' " + kUser + " >/dev/null 2>&1").c_str(), "w");
    if (!p) return false;
    std::fprintf(p, "%s\n%s\n", kPassword, kPassword);
    return pclose(p) == 0;
}

// One broker for the suite: a plain listener, a TLS one that wants a client
// certificate, and a TLS one whose certificate names another host; every
// client logs in.
class Secured : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (access(kBroker, X_OK) != 0) return;
        dir_ = new TempDir("z90log-mqtt-secure");
        const std::string d = dir_->path();
        if (!MakeCertificates(d) || !MakePasswordFile(dir_->File("passwords"))) return;
        plain_ = FreeLocalPort();
        tls_ = FreeLocalPort();
        wrongName_ = FreeLocalPort();
        const passwd* me = getpwuid(getuid());
        WriteText(dir_->File("mosquitto.conf"),
                  "per_listener_settings false\nallow_anonymous false\npassword_file " + d + "/passwords\nuser " +
                      std::string(me ? me->pw_name : "root") + "\nlistener " + std::to_string(plain_) +
                      " 127.0.0.1\nlistener " + std::to_string(tls_) + " 127.0.0.1\ncafile " + d +
                      "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                      "/server.key\nrequire_certificate true\nlistener " + std::to_string(wrongName_) +
                      " 127.0.0.1\ncafile " + d + "/ca.crt\ncertfile " + d + "/wrong.crt\nkeyfile " + d +
                      "/wrong.key\n");
        broker_ = new Process(kBroker, {"-c", dir_->File("mosquitto.conf")}, dir_->File("broker.log"),
                              dir_->File("broker.log"));
        if (!WaitUntil([] { return Accepts(plain_) && Accepts(tls_) && Accepts(wrongName_); }, 10)) return;
        ready_ = true;
    }
    static void TearDownTestSuite() {
        delete broker_;
        delete dir_;
        broker_ = nullptr;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (access(kBroker, X_OK) != 0) GTEST_SKIP() << kBroker << " is not installed";
        ASSERT_TRUE(ready_) << (dir_ ? ReadText(dir_->File("broker.log")) : "");
        setenv("ADQ32_COM1", link_.c_str(), 1);
        sim_ = std::make_unique<adq::test::SimProcess>(
            Z90SIM_PATH, std::vector<std::string>{"--no-pacing", "--scan-speed", "20"}, link_, scratch_.File("sim.log"));
        ASSERT_TRUE(sim_->ready());
        // Readable by its owner only, as z90log wants it.
        WriteText(passwordFile_, std::string(kPassword) + "\n");
        chmod(passwordFile_.c_str(), 0600);
    }

    std::string Cert(const char* name) const { return dir_->File(name); }
    std::string Url(const char* scheme, int port) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/lab/z90/COM1";
    }

    std::unique_ptr<Process> StartLog(long long count, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--interval", "0.21", "--sample-rate", "1027", "--count",
                                         std::to_string(count), "--output", scratch_.File("scans.csv"),
                                         "--mqtt-id", "z90log-secure-test"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<Process>(Z90LOG_PATH, args, out_, err_);
        EXPECT_TRUE(p->started());
        return p;
    }
    // Everything z90log said, and the file it wrote.
    std::string Said() const { return ReadText(out_) + ReadText(err_) + ReadText(scratch_.File("scans.csv")); }

    static TempDir* dir_;
    static Process* broker_;
    static int plain_, tls_, wrongName_;
    static bool ready_;
    TempDir scratch_{"z90log-mqtt-secure-run"};
    const std::string link_ = scratch_.File("com1");
    const std::string passwordFile_ = scratch_.File("password");
    const std::string out_ = scratch_.File("stdout"), err_ = scratch_.File("stderr");
    std::unique_ptr<adq::test::SimProcess> sim_;
};
TempDir* Secured::dir_ = nullptr;
Process* Secured::broker_ = nullptr;
int Secured::plain_ = 0, Secured::tls_ = 0, Secured::wrongName_ = 0;
bool Secured::ready_ = false;

TEST_F(Secured, TheRightLoginOverTlsPublishesEveryScanAndThePasswordShowsNowhere) {
    // A clean session that logs in over the plain listener.
    MqttSubscriber sub(plain_, "lab/z90/COM1", "", kUser, kPassword);
    ASSERT_TRUE(WaitUntil([&] { return sub.subscribed(); }, 10));
    auto log = StartLog(20, {"--mqtt", Url("mqtts", tls_), "--mqtt-cafile", Cert("ca.crt"), "--mqtt-cert",
                             Cert("client.crt"), "--mqtt-key", Cert("client.key"), "--mqtt-user", kUser,
                             "--mqtt-password-file", passwordFile_});
    // Read once the program runs (after its exec).
    std::string cmdline;
    EXPECT_TRUE(WaitUntil(
        [&] {
            cmdline = ReadText("/proc/" + std::to_string(log->pid()) + "/cmdline");
            return cmdline.find("--mqtt-password-file") != std::string::npos;
        },
        5));
    EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
    ASSERT_EQ(log->Wait(30), 0) << ReadText(err_);
    ASSERT_TRUE(WaitUntil([&] { return sub.count() >= 20; }, 10)) << sub.count();
    EXPECT_NE(ReadText(err_).find("mqtt: 20 published, 0 dropped, 0 unsent"), std::string::npos) << ReadText(err_);
    EXPECT_EQ(Said().find(kPassword), std::string::npos);
}

TEST_F(Secured, TheEnvironmentsPasswordLogsIn) {
    setenv("Z90LOG_MQTT_PASSWORD", kPassword, 1);
    auto log = StartLog(5, {"--mqtt", Url("mqtt", plain_), "--mqtt-user", kUser});
    const int status = log->Wait(30);
    unsetenv("Z90LOG_MQTT_PASSWORD");
    ASSERT_EQ(status, 0) << ReadText(err_);
    EXPECT_NE(ReadText(err_).find("mqtt: 5 published"), std::string::npos) << ReadText(err_);
    EXPECT_EQ(Said().find(kPassword), std::string::npos);
}

// Each refusal that trying again will not change: said once with its
// reason, and z90log ends as for a bad setting, within seconds.
TEST_F(Secured, RefusalsEndWithStatus2AndTheirReason) {
    WriteText(scratch_.File("wrong-password"), "not-the-password\n");
    chmod(scratch_.File("wrong-password").c_str(), 0600);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* reason;
    };
    const std::vector<std::string> login = {"--mqtt-user", kUser, "--mqtt-password-file", passwordFile_};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), login.begin(), login.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"wrong password",
         {"--mqtt", Url("mqtt", plain_), "--mqtt-user", kUser, "--mqtt-password-file", scratch_.File("wrong-password")},
         "not authorised"},
        {"no login", {"--mqtt", Url("mqtt", plain_)}, "not authorised"},
        {"no client certificate", with({"--mqtt", Url("mqtts", tls_), "--mqtt-cafile", Cert("ca.crt")}),
         "wants a client certificate"},
        {"untrusted CA",
         with({"--mqtt", Url("mqtts", tls_), "--mqtt-cafile", Cert("other.crt"), "--mqtt-cert", Cert("client.crt"),
               "--mqtt-key", Cert("client.key")}),
         "certificate untrusted"},
        {"the system's CAs", with({"--mqtt", Url("mqtts", tls_), "--mqtt-cert", Cert("client.crt"), "--mqtt-key",
                                   Cert("client.key")}),
         "certificate untrusted"},
        {"name mismatch",
         with({"--mqtt", Url("mqtts", wrongName_), "--mqtt-cafile", Cert("ca.crt"), "--mqtt-cert", Cert("client.crt"),
               "--mqtt-key", Cert("client.key")}),
         "host name mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(err_.c_str());
        auto log = StartLog(1000, c.args);
        EXPECT_EQ(log->Wait(10), 2) << ReadText(err_);
        const std::string err = ReadText(err_);
        std::size_t said = 0;
        for (std::size_t at = err.find(c.reason); at != std::string::npos; at = err.find(c.reason, at + 1)) ++said;
        EXPECT_EQ(said, 1u) << err;
        EXPECT_EQ(Said().find(kPassword), std::string::npos);
    }
}

// Settings z90log refuses before it starts, the password not said back.
TEST_F(Secured, LoginSettingsAreCheckedBeforeAnythingStarts) {
    const std::string open = scratch_.File("open-password");
    WriteText(open, std::string(kPassword) + "\n");
    chmod(open.c_str(), 0644);
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"--mqtt", Url("mqtt", plain_), "--mqtt-user", kUser, "--mqtt-password-file", open}, "every user may read it"},
        {{"--mqtt", Url("mqtt", plain_), "--mqtt-password-file", passwordFile_}, "needs --mqtt-user"},
        {{"--mqtt", Url("mqtt", plain_), "--mqtt-cafile", Cert("ca.crt")}, "needs an mqtts://"},
        {{"--mqtt", Url("mqtts", tls_), "--mqtt-cert", Cert("client.crt")}, "go together"},
        {{"--mqtt", Url("mqtts", tls_), "--mqtt-cafile", scratch_.File("none.crt")}, "cannot read it"},
        {{"--mqtt-user", kUser}, "needs --mqtt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::remove(err_.c_str());
        auto log = StartLog(5, c.args);
        EXPECT_EQ(log->Wait(5), 2) << ReadText(err_);
        EXPECT_NE(ReadText(err_).find(c.reason), std::string::npos) << ReadText(err_);
        EXPECT_EQ(Said().find(kPassword), std::string::npos);
    }
}

// A broker of its own that the test kills with SIGKILL and starts again on
// the same ports: a TLS listener that wants a client certificate, and a
// plain one. It saves its sessions each second, so that the subscriber's
// subscription outlives the kill.
class KilledBroker : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kBroker, X_OK) != 0) GTEST_SKIP() << kBroker << " is not installed";
        ASSERT_TRUE(MakeCertificates(dir_.path()));
        const std::string d = dir_.path();
        const passwd* me = getpwuid(getuid());
        WriteText(dir_.File("mosquitto.conf"),
                  "per_listener_settings false\nallow_anonymous true\npersistence true\npersistence_location " + d +
                      "/\nautosave_interval 1\nuser " + std::string(me ? me->pw_name : "root") + "\nlistener " +
                      std::to_string(plain_) + " 127.0.0.1\nlistener " + std::to_string(tls_) +
                      " 127.0.0.1\ncafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                      "/server.key\nrequire_certificate true\n");
        ASSERT_TRUE(StartBroker()) << ReadText(dir_.File("broker.log"));
        setenv("ADQ32_COM1", link_.c_str(), 1);
        sim_ = std::make_unique<adq::test::SimProcess>(
            Z90SIM_PATH, std::vector<std::string>{"--no-pacing", "--scan-speed", "20"}, link_, dir_.File("sim.log"));
        ASSERT_TRUE(sim_->ready());
    }
    bool StartBroker() {
        broker_ = std::make_unique<Process>(kBroker, std::vector<std::string>{"-c", dir_.File("mosquitto.conf")},
                                            dir_.File("broker.log"), dir_.File("broker.log"));
        return WaitUntil([&] { return Accepts(plain_) && Accepts(tls_); }, 10);
    }
    void KillBroker() {
        broker_->Signal(SIGKILL);
        broker_->Wait(5);
    }
    // The scans in the file so far (its first line is the heading).
    long long ScansInFile() const {
        const std::size_t lines = Lines(ReadText(out_)).size();
        return lines > 0 ? static_cast<long long>(lines) - 1 : 0;
    }

    TempDir dir_{"z90log-mqtt-killed"};
    const int plain_ = FreeLocalPort(), tls_ = FreeLocalPort();
    const std::string link_ = dir_.File("com1");
    const std::string out_ = dir_.File("scans.csv"), err_ = dir_.File("stderr");
    std::unique_ptr<Process> broker_;
    std::unique_ptr<adq::test::SimProcess> sim_;
};

// A persistent subscriber at QoS 1 on the plain listener: the scan numbers
// it was given, in the order they came.
class ScanSubscriber : public MqttSubscriber {
public:
    ScanSubscriber(int port, const std::string& topic) : MqttSubscriber(port, topic, "z90log-killed-subscriber") {}
    std::vector<long long> scans() {
        std::vector<long long> numbers;
        for (const auto& m : messages()) numbers.push_back(ScanNumberOf(m));
        return numbers;
    }
    long long last() {
        const auto numbers = scans();
        return numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end());
    }
};

// The broker killed (no clean close: over TLS the client sees an
// unexpected end of file, not a close) and started again: z90log connects
// again, and every scan made from the kill on arrives in order. What was
// delivered before the kill may come again (QoS 1); earlier scans the dead
// broker had not yet passed on are the broker's loss, not z90log's.
TEST_F(KilledBroker, EveryScanFromTheKillOnArrivesInOrderOnceTheBrokerIsBack) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string topic = "lab/z90/COM1";
    const std::vector<Case> cases = {
        {"tls",
         {"--mqtt", "mqtts://127.0.0.1:" + std::to_string(tls_) + "/" + topic, "--mqtt-cafile", dir_.File("ca.crt"),
          "--mqtt-cert", dir_.File("client.crt"), "--mqtt-key", dir_.File("client.key")}},
        {"plain", {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(plain_) + "/" + topic}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(out_.c_str());
        std::remove(err_.c_str());
        ScanSubscriber sub(plain_, topic);
        ASSERT_TRUE(WaitUntil([&] { return sub.subscribed(); }, 10));
        Sleep(1.5);  // the subscription saved
        std::vector<std::string> args = {"--interval", "0.21", "--sample-rate", "1027", "--output", out_,
                                         "--mqtt-id", std::string("z90log-killed-") + c.name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process log(Z90LOG_PATH, args, dir_.File("stdout"), err_);
        ASSERT_TRUE(log.started());
        ASSERT_TRUE(WaitUntil([&] { return sub.last() >= 10; }, 20)) << ReadText(err_);
        KillBroker();
        const long long atKill = ScansInFile();
        Sleep(2.5);
        ASSERT_TRUE(StartBroker()) << ReadText(dir_.File("broker.log"));
        const long long atReturn = ScansInFile();
        EXPECT_GT(atReturn, atKill + 5) << "the file stopped with the broker";
        // Every scan made while the broker was away, within the longest pause
        // and a few seconds.
        EXPECT_TRUE(WaitUntil([&] { return sub.last() > atReturn; }, 15))
            << "nothing after the broker came back: " << sub.last() << " of " << atReturn << "\n"
            << ReadText(err_);
        log.Signal(SIGTERM);
        EXPECT_EQ(log.Wait(15), 0) << ReadText(err_);

        std::vector<long long> once;  // each number the first time it came
        for (const long long n : sub.scans())
            if (n > atKill && (once.empty() || n > once.back())) once.push_back(n);
        for (std::size_t i = 0; i < once.size(); ++i)
            if (once[i] != atKill + 1 + static_cast<long long>(i)) {
                ADD_FAILURE() << "scan " << atKill + 1 + static_cast<long long>(i) << " missing, " << once[i]
                              << " came instead";
                break;
            }
        EXPECT_FALSE(once.empty());
        const std::string err = ReadText(err_);
        std::size_t lost = 0, connected = 0;
        for (const auto& line : Lines(err)) {
            lost += line.find("MQTT: lost the broker") != std::string::npos;
            connected += line.find("MQTT: connected to") != std::string::npos;
        }
        EXPECT_EQ(lost, 1u) << err;
        EXPECT_EQ(connected, 2u) << err;
        KillBroker();
        ASSERT_TRUE(StartBroker());
    }
}

}  // namespace
}  // namespace z90log::test
