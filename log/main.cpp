// z90log: unattended logging of a Model Z90 unit's scans to a file or
// standard output, and to an MQTT broker.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "logger.h"
#include "metrics.h"
#include "mqtt.h"
#include "notify.h"
#include "options.h"
#include "port_check.h"
#include "output.h"
#include "record.h"
#include "unit_limits.h"
#include "signals.h"

#ifndef ADQ32_VERSION_TEXT
#define ADQ32_VERSION_TEXT "unknown"
#endif

int main(int argc, char** argv) {
    using namespace z90log;
    std::vector<std::string> args(argv + 1, argv + argc);
    Settings settings;
    std::string error;
    char why[256];
    if (!ParseCommandLine(args, settings, error)) {
        std::fprintf(stderr, "z90log: %s\n", error.c_str());
        return 2;
    }
    if (settings.help) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    if (settings.version) {
        std::printf("z90log %s\n", ADQ32_VERSION_TEXT);
        return 0;
    }
    if (!InstallSignalHandlers()) {
        std::fprintf(stderr, "z90log: cannot set up the signal handlers: %s\n", std::strerror(errno));
        return 1;
    }

    // A device given names the slot's device for the library and the port
    // check alike, before any sign-on.
    if (!settings.device.empty() && !NameDevice(settings.block.Port + 1, settings.device.c_str(), why, sizeof why)) {
        std::fprintf(stderr, "z90log: --device %s: %s\n", settings.device.c_str(), why);
        return 2;
    }

    // Every setting is checked before anything is opened, so that a refusal
    // leaves no file behind.
    if (!IntervalFitsEveryVersion(settings.block, error)) {
        std::fprintf(stderr, "z90log: %s\n", error.c_str());
        return 2;
    }
    const std::string header =
        settings.format == Format::Csv ? CsvHeader(ScanPoints(settings.block, settings.channels)) : "";
    if (!header.empty() && !HeaderFitsFile(settings.output, header, error)) {
        std::fprintf(stderr, "z90log: %s\n", error.c_str());
        return 2;
    }

    // A port that is taken ends the program before the output is opened.
    std::unique_ptr<MetricsServer> metrics;
    if (settings.metrics) {
        metrics = MetricsServer::Start(*settings.metrics, error);
        if (!metrics) {
            std::fprintf(stderr, "z90log: %s\n", error.c_str());
            return 1;
        }
    }

    Output output;
    if (!output.Open(settings.output, header)) {
        std::fprintf(stderr, "z90log: cannot open %s: %s\n", settings.output.c_str(), output.error().c_str());
        return 1;
    }

    std::unique_ptr<MqttPublisher> mqtt;
    if (settings.mqtt) {
        // The client's thread takes no signal: they are the main thread's.
        sigset_t block, old;
        sigemptyset(&block);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        MqttConfig config;
        config.target = *settings.mqtt;
        config.login = settings.mqttLogin;
        config.clientId = settings.mqttId;
        config.bound = settings.mqttQueue;
        config.discoveryPrefix = settings.haDiscovery;
        config.unit = settings.unit;
        config.readings = ReadingNames(settings.block);
        // A broker that refuses z90log for good stops it as a bad setting.
        mqtt = MqttPublisher::Start(config, error, nullptr, [] { RequestStop(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!mqtt) {
            std::fprintf(stderr, "z90log: %s\n", error.c_str());
            return 1;
        }
    }

    ServiceNotifier notifier;
    Logger logger(settings, output, mqtt.get());
    logger.SetMetrics(metrics.get());
    logger.SetNotifier(&notifier);
    int status = logger.Run();
    metrics.reset();
    output.Flush();
    output.Close();

    const Counters& c = logger.counters();
    std::string summary = "z90log: " + std::to_string(c.scans) + " scans, " + std::to_string(c.failures) +
                          " failures, " + std::to_string(c.reconnections) + " reconnections";
    if (c.writeFailures) summary += ", " + std::to_string(c.writeFailures) + " lines not written";
    if (mqtt) {
        // What the broker has not yet taken gets a few seconds more.
        mqtt->Drain(kMqttDrainSeconds);
        if (!mqtt->refusal().empty()) status = 2;
        const auto st = mqtt->status();
        summary += ", mqtt: " + std::to_string(st.acknowledged) + " published, " + std::to_string(st.dropped) +
                   " dropped, " + std::to_string(st.waiting) + " unsent, " + std::to_string(st.reconnections) +
                   " reconnections to the broker";
        mqtt.reset();
    }
    std::fprintf(stderr, "%s\n", summary.c_str());
    if (status == 0 && c.writeFailures) return 1;
    return status;
}
