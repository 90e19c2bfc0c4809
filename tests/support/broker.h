// A real mosquitto for one test: started on a free loopback port with its config in a temporary
// folder, optionally with a password file, stoppable and restartable on the same port, and always
// stopped when the fixture goes away. Its log (every type, to a file) shows what clients did.
// Its one listener speaks plain MQTT, or MQTT over TLS when the options describe certificates.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wait.h"

// A TLS listener in mosquitto's own terms; the files are PEM, as TestPki makes them. Every member
// has an initialiser, so BrokerTls{ca, cert, key} leaves the rest at their defaults under -Wextra.
struct BrokerTls {
    std::string cafile{};  // the authority that client certificates must come from; may be empty
    std::string certfile{};
    std::string keyfile{};
    bool require_certificate = false;
    // The oldest version accepted (mosquitto 2.0 reads "tlsv1.2" as "1.2 or newer"), e.g.
    // "tlsv1.3" to refuse TLS 1.2; empty leaves mosquitto's default.
    std::string tls_version{};
};

struct BrokerOptions {
    // user name -> password; when not empty, anonymous clients are refused unless allowed below.
    std::map<std::string, std::string> users;
    bool allow_anonymous_with_users = false;
    // mosquitto's default of 1,000 drops QoS 1 messages once a subscriber falls behind.
    int max_queued_messages = 100000;
    // What the broker logs; "all" includes a line per message, which costs the broker time under
    // load. Tests look for connection and SUBACK lines, which need "all".
    std::string log_types = "all";
    // When set, the listener speaks TLS only, on the same port and address. The {} keeps
    // BrokerOptions{{{"user", "password"}}}, as tests write it, free of a -Wextra warning.
    std::optional<BrokerTls> tls{};
    // mosquitto acl_file lines ("topic readwrite app2dev/#", ...); empty: no access control.
    std::string acl{};
};

class Broker {
public:
    explicit Broker(BrokerOptions options = {}) : options_(std::move(options)) {
        port_ = freePort();
        writeConfig();
        start();
    }
    ~Broker() { stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    std::string address() const {
        return (options_.tls ? "ssl://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(port_);
    }
    bool running() const { return process_.has_value(); }

    // Starts the broker on its port and waits until it accepts connections.
    void start() {
        if (process_) return;
        process_.emplace(std::vector<std::string>{mosquittoPath(), "-c", dir_ / "mosquitto.conf"},
                         std::map<std::string, std::string>{}, dir_ / "broker.stdout",
                         dir_ / "broker.stderr");
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (accepts()) return;
            if (process_->waitFor(std::chrono::milliseconds(100))) break;
        }
        const std::string err = readFile(dir_ / "broker.stderr") + readFile(dir_ / "broker.log");
        process_.reset();
        throw std::runtime_error("mosquitto did not come up on port " + std::to_string(port_) +
                                 ":\n" + err);
    }

    // SIGTERM to our own broker, SIGKILL if it has not gone after 2 s. A frozen broker is thawed
    // first so that it can take the SIGTERM.
    void stop() {
        if (!process_) return;
        process_->signal(SIGCONT);
        process_->signal(SIGTERM);
        if (!process_->waitFor(std::chrono::seconds(2))) {
            process_->signal(SIGKILL);
            process_->waitFor(std::chrono::seconds(2));
        }
        process_.reset();
    }

    void restart() {
        stop();
        start();
    }

    // SIGSTOP: the broker keeps its connections open and answers nothing, as a hung host would.
    void freeze() {
        if (process_) process_->signal(SIGSTOP);
    }
    void thaw() {
        if (process_) process_->signal(SIGCONT);
    }

    std::string log() const { return readFile(dir_ / "broker.log"); }

    // Waits until the broker's log holds `text` at least `count` times.
    bool waitForLog(const std::string& text, int count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return eventually([&] { return countOf(log(), text) >= count; }, timeout);
    }

    // A loopback port that nothing listens on right now.
    static int freePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("no free loopback port");
        }
        ::close(fd);
        return ntohs(address.sin_port);
    }

private:
    static std::string mosquittoPath() {
        for (const char* candidate : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"}) {
            if (::access(candidate, X_OK) == 0) return candidate;
        }
        return "mosquitto";
    }

    // A plain TCP connect: the kernel accepts it for a TLS listener just the same, and it means
    // that mosquitto has bound its port.
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return ok;
    }

    void writeConfig() {
        std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n";
        // Right after its listener line, since mosquitto applies these to the listener above.
        if (options_.tls) config += tlsConfig(*options_.tls);
        // Run as root (as CI does) mosquitto would drop to its own user and could no longer
        // read the files in our folder.
        if (::geteuid() == 0) config += "user root\n";
        config += "persistence false\n";
        config += "log_dest file " + (dir_ / "broker.log") + "\n";
        std::istringstream log_types(options_.log_types);
        for (std::string type; log_types >> type;) config += "log_type " + type + "\n";
        config += "log_timestamp false\n";
        config += "connection_messages true\n";
        config += "max_queued_messages " + std::to_string(options_.max_queued_messages) + "\n";
        config += "max_inflight_messages 0\n";
        if (options_.users.empty()) {
            config += "allow_anonymous true\n";
        } else {
            const std::string passwords = dir_ / "passwords";
            writeFile(passwords, "");
            for (const auto& [user, password] : options_.users) {
                const std::string command = "mosquitto_passwd -b '" + passwords + "' '" + user +
                                            "' '" + password + "' >/dev/null 2>&1";
                if (std::system(command.c_str()) != 0) {
                    throw std::runtime_error("mosquitto_passwd failed for " + user);
                }
            }
            config += options_.allow_anonymous_with_users ? "allow_anonymous true\n"
                                                          : "allow_anonymous false\n";
            config += "password_file " + passwords + "\n";
        }
        if (!options_.acl.empty()) {
            writeFile(dir_ / "acl", options_.acl);
            config += "acl_file " + (dir_ / "acl") + "\n";
        }
        writeFile(dir_ / "mosquitto.conf", config);
    }

    static std::string tlsConfig(const BrokerTls& tls) {
        // A TLS listener cannot do without its certificate and key; saying so here is clearer
        // than whatever mosquitto makes of the config without them.
        if (tls.certfile.empty() || tls.keyfile.empty()) {
            throw std::invalid_argument("a TLS broker needs a certfile and a keyfile");
        }
        std::string config;
        if (!tls.cafile.empty()) config += "cafile " + tls.cafile + "\n";
        config += "certfile " + tls.certfile + "\n";
        config += "keyfile " + tls.keyfile + "\n";
        config += std::string("require_certificate ") +
                  (tls.require_certificate ? "true" : "false") + "\n";
        if (!tls.tls_version.empty()) config += "tls_version " + tls.tls_version + "\n";
        // Clients still log in with their own user names and passwords; the certificate only
        // proves where they come from.
        config += "use_identity_as_username false\n";
        return config;
    }

    BrokerOptions options_;
    TempDir dir_;
    int port_ = 0;
    std::optional<ChildProcess> process_;
};
