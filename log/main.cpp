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
#include "mqtt.h"
#include "options.h"
#include "port_check.h"
#include "output.h"
#include "record.h"
#include "unit_limits.h"
#include "signals.h"

#ifndef Z90LOG_VERSION
#define Z90LOG_VERSION "0"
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
        std::printf("z90log %s\n", Z90LOG_VERSION);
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
    const std::string header = settings.format == Format::Csv ? CsvHeader(ReadingNames(settings.block)) : "";
    if (!header.empty() && !HeaderFitsFile(settings.output, header, error)) {
        std::fprintf(stderr, "z90log: %s\n", error.c_str());
        return 2;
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
        mqtt = MqttPublisher::Start(*settings.mqtt, settings.mqttId, settings.mqttQueue, error);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!mqtt) {
            std::fprintf(stderr, "z90log: %s\n", error.c_str());
            return 1;
        }
    }

    Logger logger(settings, output, mqtt.get());
    const int status = logger.Run();
    output.Flush();
    output.Close();

    const Counters& c = logger.counters();
    std::string summary = "z90log: " + std::to_string(c.scans) + " scans, " + std::to_string(c.failures) +
                          " failures, " + std::to_string(c.reconnections) + " reconnections";
    if (c.writeFailures) summary += ", " + std::to_string(c.writeFailures) + " lines not written";
    if (mqtt) {
        // What the broker has not yet taken gets a few seconds more.
        mqtt->Drain(kMqttDrainSeconds);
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
