#include "settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpu_pin.h"

namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

// Reads the first line of the password file. Errors name the variable and the file, never the
// content.
bool readPasswordFile(const std::string& program, const std::string& path, std::string& password,
                      std::ostream& errors) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errors << program << ": CORVANE_PASSWORD_FILE: cannot read " << path << ": "
               << std::strerror(errno) << std::endl;
        return false;
    }
    std::string content;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            errors << program << ": CORVANE_PASSWORD_FILE: cannot read " << path << ": "
                   << std::strerror(errno) << std::endl;
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.find('\n') != std::string::npos) {
            break;
        }
    }
    ::close(fd);
    std::string::size_type end = content.find('\n');
    if (end != std::string::npos) {
        content.resize(end);
    }
    if (!content.empty() && content.back() == '\r') {
        content.pop_back();
    }
    password = std::move(content);
    return true;
}

bool readable(const std::string& program, const char* variable, const std::string& path,
              std::ostream& errors) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errors << program << ": " << variable << ": cannot read " << path << ": "
               << std::strerror(errno) << std::endl;
        return false;
    }
    ::close(fd);
    return true;
}

// The TLS files belong to a TLS address, and are checked now rather than at the first handshake,
// which would only say "connect failure".
bool checkTls(const std::string& program, const Settings& settings, std::ostream& errors) {
    const std::pair<const char*, const std::string*> files[] = {
        {"CORVANE_TLS_CA_FILE", &settings.tls.ca_file},
        {"CORVANE_TLS_CERT_FILE", &settings.tls.cert_file},
        {"CORVANE_TLS_KEY_FILE", &settings.tls.key_file}};
    for (const auto& [variable, path] : files) {
        if (!path->empty() && !isTlsAddress(settings.broker_address)) {
            errors << program << ": " << variable << " is set, but CORVANE_BROKER_ADDRESS ("
                   << settings.broker_address
                   << ") is not a TLS address; use ssl://host:port or unset " << variable
                   << std::endl;
            return false;
        }
    }
    if (settings.tls.cert_file.empty() != settings.tls.key_file.empty()) {
        errors << program << ": "
               << (settings.tls.cert_file.empty() ? "CORVANE_TLS_KEY_FILE"
                                                  : "CORVANE_TLS_CERT_FILE")
               << " is set without "
               << (settings.tls.cert_file.empty() ? "CORVANE_TLS_CERT_FILE"
                                                  : "CORVANE_TLS_KEY_FILE")
               << "; a client certificate needs both" << std::endl;
        return false;
    }
    for (const auto& [variable, path] : files) {
        if (!path->empty() && !readable(program, variable, *path, errors)) return false;
    }
    return true;
}

}  // namespace

std::optional<Settings> readSettings(const std::string& program, std::ostream& errors) {
    Settings settings;
    settings.broker_address = envOr("CORVANE_BROKER_ADDRESS", "tcp://localhost:1883");
    settings.username = envOr("CORVANE_USERNAME", "");
    if (const char* log_file = std::getenv("CORVANE_LOG_FILE")) settings.log_file = log_file;
    settings.state_file = envOr("CORVANE_STATE_FILE", "");
    settings.status_topic = envOr("CORVANE_STATUS_TOPIC", "");
    settings.tls.ca_file = envOr("CORVANE_TLS_CA_FILE", "");
    settings.tls.cert_file = envOr("CORVANE_TLS_CERT_FILE", "");
    settings.tls.key_file = envOr("CORVANE_TLS_KEY_FILE", "");
    if (!checkTls(program, settings, errors)) {
        return std::nullopt;
    }
    std::string cpu_error;
    if (!chooseMqttCpu(envOr("CORVANE_MQTT_CPU", ""), settings.mqtt_cpu, cpu_error)) {
        errors << program << ": CORVANE_MQTT_CPU: " << cpu_error << std::endl;
        return std::nullopt;
    }
    const char* password = std::getenv("CORVANE_PASSWORD");
    const char* password_file = std::getenv("CORVANE_PASSWORD_FILE");
    if (password != nullptr && password_file != nullptr) {
        errors << program
               << ": CORVANE_PASSWORD and CORVANE_PASSWORD_FILE are both set; set only one of them"
               << std::endl;
        return std::nullopt;
    }
    if (password_file != nullptr) {
        if (!readPasswordFile(program, password_file, settings.password, errors)) {
            return std::nullopt;
        }
    } else if (password != nullptr) {
        settings.password = password;
    }
    return settings;
}
