// TLS to the broker: which addresses ask for it, the files that go with it, and a handshake of
// our own that tells an operator why a TLS connection failed. The MQTT library reports a failed
// handshake as a bare connect failure (and a certificate for the wrong name not at all), so after
// such a failure the same handshake is made again here with OpenSSL, with the same files, and
// its verdict is logged beside the library's.
#pragma once

#include <mqtt/ssl_options.h>

#include <chrono>
#include <string>

// The TLS files of the settings; empty strings are unset.
struct TlsFiles {
    std::string ca_file;    // PEM authorities that may sign the broker's certificate
    std::string cert_file;  // the client's certificate, for brokers that ask for one
    std::string key_file;   // its private key
};

// Whether the broker address selects TLS: the ssl:// and mqtts:// schemes.
bool isTlsAddress(const std::string& address);

// The MQTT library's TLS options for `files`: the broker's certificate and its name (or IP
// address) are always verified, TLS 1.2 is the oldest version accepted, and without an authority
// file the system's trust store (/etc/ssl/certs) is used. They carry no error handler: the
// library (paho.mqtt.cpp 1.2) calls it through a pointer to the options object that it was
// given by value, which is gone by the time a handshake fails in the background (AddressSanitizer:
// stack-use-after-scope); diagnoseTls tells the cause instead.
mqtt::ssl_options brokerSslOptions(const TlsFiles& files);

// Connects to the broker of `address` and shakes hands as the MQTT library does: TLS 1.2 or
// newer, the authorities of `files` (the system's trust store without them), the broker's name
// or IP address checked against its certificate, the client certificate when there is one. Then
// waits up to a second for a refusal that TLS 1.3 brokers send only after the handshake (a
// client certificate they do not accept). Returns the first thing that went wrong, in OpenSSL's
// words where it has any; empty when everything passed. Never throws.
std::string diagnoseTls(const std::string& address, const TlsFiles& files,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
