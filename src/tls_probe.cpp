/*
 * Builds the TLS options for the MQTT client and, through diagnoseTls, explains in a short text
 * why a TLS connection to a broker fails. The diagnosis makes a connection of its own: it splits
 * the address, connects a TCP socket, loads the authorities and client certificate, shakes hands,
 * then checks trust, host name and the broker's late answer in that order, stopping at the first
 * failure. An empty result means that no check failed. OpenSSL keeps its errors in a per-thread
 * queue, so a message is taken from there before the queue is cleared.
 */
#include "tls_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct Endpoint {
    std::string host;
    std::string port;
};

// "scheme://host:port", "scheme://[v6]:port" or without the port (8883, the MQTT TLS port).
bool parseAddress(const std::string& address, Endpoint& out) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string::npos) return false;
    std::string rest = address.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return false;
        // From "[::1]:8884" close is 4, so the host is the three characters "::1" and the port
        // starts at index 6. The brackets go because getaddrinfo and inet_pton take the bare
        // address.
        out.host = rest.substr(1, close - 1);
        out.port = close + 1 < rest.size() && rest[close + 1] == ':' ? rest.substr(close + 2) : "";
    } else {
        const auto colon = rest.rfind(':');
        out.host = rest.substr(0, colon);
        out.port = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    if (out.port.empty()) out.port = "8883";
    return !out.host.empty();
}

// inet_pton returns 1 only for a complete numeric address, so a host name fails both tries. The
// buffer has the size of the larger form, IPv6, and its content is not used.
bool isIpAddress(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The oldest error of OpenSSL's queue, which names the cause; the queue is emptied.
std::string openSslError(const std::string& fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    // "error:0A000086:SSL routines::certificate verify failed": the reason is the last field.
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : text;
}

// Returns a connected socket that the caller must close, or -1. The resolved addresses are tried
// in turn until one accepts, so error can hold an earlier address's failure even on success and
// counts only with -1. The timeout applies to each address, not to the whole call, and does not
// cover name resolution.
int connectWithin(const Endpoint& endpoint, std::chrono::milliseconds timeout, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = std::string("cannot resolve ") + endpoint.host + ": " + ::gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        timeval tv{};
        // timeval wants seconds and microseconds apart: 2500 ms become 2 s and 500000 us. On Linux
        // the send timeout also bounds connect, and both stay in force for the blocking handshake
        // later.
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            error = std::string("cannot connect: ") + std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

bool isTlsAddress(const std::string& address) {
    return address.rfind("ssl://", 0) == 0 || address.rfind("mqtts://", 0) == 0;
}

mqtt::ssl_options brokerSslOptions(const TlsFiles& files) {
    mqtt::ssl_options ssl;
    if (!files.ca_file.empty()) ssl.set_trust_store(files.ca_file);
    if (!files.cert_file.empty()) {
        ssl.set_key_store(files.cert_file);
        ssl.set_private_key(files.key_file);
    }
    // The first setting checks the certificate's chain, the second that it names the host we
    // connect to.
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    // The library ignores its protocol version setting with OpenSSL 1.1 and newer and lowers the
    // security level to 1; level 2, raised again through the cipher list, refuses anything older
    // than TLS 1.2 (and keys weaker than 2048-bit RSA) whatever the system's OpenSSL settings.
    ssl.set_enabled_cipher_suites("DEFAULT:@SECLEVEL=2");
    return ssl;
}

std::string diagnoseTls(const std::string& address, const TlsFiles& files,
                        std::chrono::milliseconds timeout) {
    Endpoint endpoint;
    if (!parseAddress(address, endpoint)) return "the address names no host";
    std::string error;
    const int fd = connectWithin(endpoint, timeout, error);
    if (fd < 0) return error;

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    // Each return after the connect goes through here, so the socket is closed once. SSL_set_fd
    // leaves the descriptor with the caller, so freeing the SSL object later does not close it
    // again. An openSslError argument is evaluated before the body runs, hence before the queue is
    // cleared.
    auto finish = [fd](std::string verdict) {
        ::close(fd);
        ERR_clear_error();
        return verdict;
    };
    if (!ctx) return finish(openSslError("cannot make a TLS context"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    const bool trusted =
        files.ca_file.empty()
            ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
            : SSL_CTX_load_verify_locations(ctx.get(), files.ca_file.c_str(), nullptr) == 1;
    if (!trusted) return finish("cannot load the authorities: " + openSslError("unknown error"));
    if (!files.cert_file.empty()) {
        // The || stops at the first failure, so the queue then tells about that step. The last
        // call checks that key and certificate belong together.
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), files.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            return finish("the client certificate or key cannot be used: " +
                          openSslError("unknown error"));
        }
    }
    // Verified below, one check at a time, so that the verdict says which one failed.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return finish(openSslError("cannot start TLS"));
    // SNI carries host names only, so it is left out for a numeric address.
    if (!isIpAddress(endpoint.host)) SSL_set_tlsext_host_name(ssl.get(), endpoint.host.c_str());
    if (SSL_connect(ssl.get()) != 1) {
        return finish("TLS handshake failed: " + openSslError("the broker closed the connection"));
    }

    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()),
                                                     X509_free);
    // Checked before the verify result, because SSL_get_verify_result also gives X509_V_OK when
    // there is no certificate.
    if (!cert) return finish("the broker sent no certificate");
    const long verified = SSL_get_verify_result(ssl.get());
    if (verified != X509_V_OK) {
        std::string hint;
        switch (verified) {
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
                hint = files.ca_file.empty()
                           ? " (its authority is not in the system's trust store; set "
                             "CORVANE_TLS_CA_FILE)"
                           : " (its authority is not in CORVANE_TLS_CA_FILE)";
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                hint = " (renew the broker's certificate, or check this host's clock)";
                break;
            default:
                break;
        }
        return finish(std::string("the broker's certificate is not trusted: ") +
                      X509_verify_cert_error_string(verified) + hint);
    }
    // Certificates list addresses and host names in separate kinds of entries, so each needs its
    // own check. Anything but 1, an internal error included, counts as a mismatch.
    const bool named = isIpAddress(endpoint.host)
                           ? X509_check_ip_asc(cert.get(), endpoint.host.c_str(), 0) == 1
                           : X509_check_host(cert.get(), endpoint.host.data(), endpoint.host.size(),
                                             0, nullptr) == 1;
    if (!named) {
        return finish("the broker's certificate is not for " + endpoint.host +
                      " (host name mismatch)");
    }

    // A TLS 1.3 broker sends its session tickets now, and an alert if it refuses our
    // certificate; an MQTT broker sends nothing else before our CONNECT.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // One limit for all rounds of the loop, so a broker that keeps sending cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // Silence until the deadline means that the broker raised no objection. A rest under 1 ms
        // is truncated to 0 and ends the loop too.
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) != 1) break;
        char byte;
        // The read makes OpenSSL process the waiting record: a ticket is consumed without giving
        // data and ends in WANT_READ, an alert becomes an error.
        const int read = SSL_read(ssl.get(), &byte, 1);
        if (read > 0) break;
        const int why = SSL_get_error(ssl.get(), read);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) continue;
        if (why == SSL_ERROR_SSL) {
            return finish("the broker refused the connection after the handshake: " +
                          openSslError("TLS alert"));
        }
        return finish("the broker closed the connection right after the handshake");
    }
    // Sends our close notice; the broker's is not awaited, since the socket closes next.
    SSL_shutdown(ssl.get());
    return finish("");
}
