// The settings every program of this project reads from the environment: the broker, its
// credentials and TLS files, the log file, the device store and the CPU of the MQTT threads. A
// password comes from CORVANE_PASSWORD or from the first line of the file named by
// CORVANE_PASSWORD_FILE, never both; errors name the variable, never the password.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "tls_probe.h"

struct Settings {
    std::string broker_address;  // CORVANE_BROKER_ADDRESS, "tcp://localhost:1883" when unset
    std::string username;        // CORVANE_USERNAME, empty when unset: no credentials sent
    std::string password;        // CORVANE_PASSWORD or CORVANE_PASSWORD_FILE, else empty
    std::optional<std::string> log_file;  // CORVANE_LOG_FILE, as set (even when empty)
    std::string state_file;  // CORVANE_STATE_FILE, the device store; empty when unset: no store
    // CORVANE_TLS_CA_FILE, CORVANE_TLS_CERT_FILE, CORVANE_TLS_KEY_FILE: only with an ssl:// or
    // mqtts:// address, cert and key together, each a readable file.
    TlsFiles tls;
    // CORVANE_STATUS_TOPIC: the retained status topic, "{client_id}" standing for the client id;
    // empty when unset: no status.
    std::string status_topic;
    // CORVANE_MQTT_CPU: the CPU that the dispatch and the MQTT library's threads share (see
    // cpu_pin.h); when unset, the highest-numbered one the process may run on. Nothing for
    // "none": no pinning.
    std::optional<int> mqtt_cpu;
};

// Reads the settings, or writes one line starting with `program` to `errors` and returns nothing.
std::optional<Settings> readSettings(const std::string& program, std::ostream& errors);
