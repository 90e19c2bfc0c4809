// The real corvane-master and corvane-ctl over TLS to a real mosquitto with a test authority:
// serving a device, password and client-certificate logins, what a bad certificate or a bad
// setting gives (a line naming the cause, before anything is sent), and a broker restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/child_process.h"
#include "support/commands.h"
#include "support/ctl.h"
#include "support/files.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Set by the build; stretches the time limits below for slow environments such as an emulator.
constexpr double kSlack = CORVANE_TIME_SLACK;

// With a factor of 1.5, slack(5000) gives 7500 ms; a fraction of a millisecond is cut off.
std::chrono::milliseconds slack(int ms) {
    return std::chrono::milliseconds(static_cast<int>(ms * kSlack));
}

// The authority here is the one the broker checks client certificates against. It stays the test
// authority whichever server certificate is passed, so a test can make the broker's own
// certificate bad without changing which clients are accepted.
BrokerOptions tlsBroker(const std::string& cert, const std::string& key,
                        bool require_certificate = false) {
    BrokerOptions options;
    BrokerTls tls;
    tls.cafile = testPki().caFile();
    tls.certfile = cert;
    tls.keyfile = key;
    tls.require_certificate = require_certificate;
    options.tls = tls;
    return options;
}

BrokerOptions goodTlsBroker(bool require_certificate = false) {
    return tlsBroker(testPki().serverCert(), testPki().serverKey(), require_certificate);
}

// Leaves the broker address out, since Service adds it from the broker it is given.
Service::Options trusting(const std::string& ca_file) {
    Service::Options options;
    options.env["CORVANE_TLS_CA_FILE"] = ca_file;
    return options;
}

// corvane-ctl is not started through Service, so its broker address has to be set here.
std::map<std::string, std::string> ctlEnv(const Broker& broker) {
    return {{"CORVANE_BROKER_ADDRESS", broker.address()},
            {"CORVANE_TLS_CA_FILE", testPki().caFile()}};
}

TEST(Tls, TheServiceServesADeviceThatCorvaneCtlRegistersAndWatches) {
    Broker broker(goodTlsBroker());
    // rfind from position 0 matches only at the very start. Without this check the test could pass
    // over plain TCP and prove nothing about TLS.
    ASSERT_EQ(broker.address().rfind("ssl://127.0.0.1:", 0), 0u);
    Service service(broker, trusting(testPki().caFile()));
    // A command published before the service has subscribed could be missed, so nothing is
    // registered until the broker has acknowledged the subscription.
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.log();

    TempDir watched;
    ChildProcess watch(ctlArgv({"watch", "pump1"}), ctlEnv(broker), watched / "stdout",
                       watched / "stderr");
    // The watcher must be listening before the device is registered, or it could miss the first
    // messages.
    ASSERT_TRUE(broker.waitForLog("app2dev/pump1", 1)) << broker.log();
    const CtlRun added =
        runCtl({"register", "pump1", "--interval", "30", "--run", "10"}, ctlEnv(broker));
    ASSERT_TRUE(exitedWith(added.status, 0)) << added.err;
    ASSERT_TRUE(service.waitForRecord("设备 app2dev/pump1 添加成功！")) << service.log();
    // The space after the topic keeps a longer device name, such as pump10, from being counted.
    // Three occurrences show that the service goes on sending and does not stop after one message.
    ASSERT_TRUE(
        eventually([&] { return countOf(watch.out(), "app2dev/pump1 ") >= 3; }, slack(25000)))
        << watch.out() << watch.err();
    EXPECT_NE(watch.out().find(kControlMessage), std::string::npos);
    watch.signal(SIGINT);
    EXPECT_TRUE(exitedWith(watch.waitFor(slack(5000)), 0)) << watch.err();

    // mqtts:// is the same as ssl://.
    auto mqtts = ctlEnv(broker);
    // Same broker and port as before; only the scheme differs from what ctlEnv gave.
    mqtts["CORVANE_BROKER_ADDRESS"] = "mqtts://127.0.0.1:" + std::to_string(broker.port());
    const CtlRun removed = runCtl({"remove", "pump1"}, mqtts);
    ASSERT_TRUE(exitedWith(removed.status, 0)) << removed.err;
    EXPECT_TRUE(service.waitForRecord("设备 app2dev/pump1 删除成功！")) << service.log();
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
}

TEST(Tls, PasswordLoginOverTls) {
    BrokerOptions options = goodTlsBroker();
    options.users = {{"corvane", "s3cret"}};
    Broker broker(options);
    Service::Options login = trusting(testPki().caFile());
    login.env["CORVANE_USERNAME"] = "corvane";
    login.env["CORVANE_PASSWORD"] = "s3cret";
    Service service(broker, login);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.log();
    // Ended before the next service starts: both use the host's IPv4 address as their client id,
    // and a broker drops the older of two connections with the same id.
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));

    // A copy with only the password changed, so the trust settings are known to work and the login
    // alone can cause the refusal.
    Service::Options wrong = login;
    wrong.env["CORVANE_PASSWORD"] = "guess";
    Service refused(broker, wrong);
    // A refused login must end the process with status 1 within the limit; waitFor gives no status
    // if it is still running.
    EXPECT_TRUE(exitedWith(refused.process().waitFor(slack(30000)), 1)) << refused.log();
    // Neither the right password nor the rejected one may show up in the log.
    EXPECT_EQ(refused.log().find("s3cret"), std::string::npos);
    EXPECT_EQ(refused.log().find("guess"), std::string::npos);
}

TEST(Tls, AClientCertificateLogsInWhereTheBrokerRequiresOne) {
    Broker broker(goodTlsBroker(/*require_certificate=*/true));
    Service::Options with_cert = trusting(testPki().caFile());
    with_cert.env["CORVANE_TLS_CERT_FILE"] = testPki().clientCert();
    with_cert.env["CORVANE_TLS_KEY_FILE"] = testPki().clientKey();
    Service service(broker, with_cert);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.log();
    // The broker asks every client for a certificate, so corvane-ctl needs one just as the service
    // does.
    auto ctl_env = ctlEnv(broker);
    ctl_env["CORVANE_TLS_CERT_FILE"] = testPki().clientCert();
    ctl_env["CORVANE_TLS_KEY_FILE"] = testPki().clientKey();
    const CtlRun added = runCtl({"register", "cert-ok", "--interval", "1", "--run", "1"}, ctl_env);
    EXPECT_TRUE(exitedWith(added.status, 0)) << added.err;
    EXPECT_TRUE(service.waitForRecord("设备 app2dev/cert-ok 添加成功！"));
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));

    struct Case {
        const char* name;
        // Empty paths mean that the settings are left out altogether, not set to an empty value.
        std::string cert, key;
    };
    for (const Case& c :
         {Case{"no certificate", "", ""},
          Case{"a stranger's certificate", testPki().strangerCert(), testPki().strangerKey()}}) {
        // Names the case in any failure message, since both cases run through the same assertions.
        SCOPED_TRACE(c.name);
        Service::Options options = trusting(testPki().caFile());
        if (!c.cert.empty()) {
            options.env["CORVANE_TLS_CERT_FILE"] = c.cert;
            options.env["CORVANE_TLS_KEY_FILE"] = c.key;
        }
        Service refused(broker, options);
        EXPECT_TRUE(exitedWith(refused.process().waitFor(slack(30000)), 1)) << refused.log();
        // Both cases expect the same cause: the service trusts the broker here, and it is the
        // broker that turns it away. The count is a lower bound, so a repeated line does not fail
        // the test.
        EXPECT_GE(countOf(refused.log(), "TLS 连接失败的原因: the broker refused the connection"),
                  1)
            << refused.log();
        EXPECT_GE(countOf(refused.log(), "MQTT连接失败"), 1);
    }
}

// A broker that cannot prove who it is gets nothing: the service ends with status 1 and a line
// that says what is wrong with the certificate.
TEST(Tls, BrokersWithCertificatesThatDoNotHoldAreRefusedWithTheCause) {
    // `ca` is what the service and corvane-ctl trust, not the broker's own authority file. `cause`
    // is the text both programs must give, each behind its own prefix.
    struct Case {
        const char* name;
        std::string cert, key, ca;
        const char* cause;
    };
    // Each row breaks one thing only: the first pairs the good certificate with the wrong
    // authority, the second has the wrong name, the third the wrong dates. Parts of the causes,
    // such as "certificate has expired", are OpenSSL's own wording and would change with it.
    const std::vector<Case> cases{
        {"unknown authority", testPki().serverCert(), testPki().serverKey(),
         testPki().otherCaFile(),
         "the broker's certificate is not trusted: self-signed certificate in certificate chain "
         "(its "
         "authority is not in CORVANE_TLS_CA_FILE)"},
        {"wrong name", testPki().wrongNameCert(), testPki().wrongNameKey(), testPki().caFile(),
         "the broker's certificate is not for 127.0.0.1 (host name mismatch)"},
        {"expired", testPki().expiredCert(), testPki().expiredKey(), testPki().caFile(),
         "the broker's certificate is not trusted: certificate has expired (renew the broker's "
         "certificate, or check this host's clock)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new broker for each case, so its log holds nothing from the case before.
        Broker broker(tlsBroker(c.cert, c.key));
        Service service(broker, trusting(c.ca));
        EXPECT_TRUE(exitedWith(service.process().waitFor(slack(30000)), 1)) << service.log();
        // Exactly one: the cause must be there, and must not be repeated.
        EXPECT_EQ(countOf(service.log(), std::string("TLS 连接失败的原因: ") + c.cause), 1)
            << service.log();
        // The broker logs a SUBSCRIBE for a client that got through, so none means the service
        // stopped at the certificate.
        EXPECT_EQ(countOf(broker.log(), "SUBSCRIBE"), 0) << "nothing was sent";

        auto env = ctlEnv(broker);
        // Replaces the authority from ctlEnv, so corvane-ctl meets the same bad certificate as the
        // service.
        env["CORVANE_TLS_CA_FILE"] = c.ca;
        const CtlRun ctl = runCtl({"register", "x", "--interval", "1", "--run", "1"}, env);
        EXPECT_TRUE(exitedWith(ctl.status, 1)) << ctl.err;
        EXPECT_NE(ctl.err.find(std::string("corvane-ctl: TLS: ") + c.cause), std::string::npos)
            << ctl.err;
    }
}

// A peer that speaks only TLS 1.1 (OpenSSL's own test server, at the security level that still
// allows it) gets no MQTT packet from us.
TEST(Tls, APeerOfferingOnlyTls11IsRefused) {
    const int port = Broker::freePort();
    TempDir dir;
    ChildProcess peer(
        {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1_1",
         "-cipher", "DEFAULT@SECLEVEL=0", "-cert", testPki().serverCert(), "-key",
         testPki().serverKey(), "-quiet"},
        {}, dir / "peer.out", dir / "peer.err");
    // Waits until the peer accepts connections, as it starts in a process of its own. Each try
    // takes a new socket, because one whose connect failed cannot be relied on for another. The
    // probe closes without sending anything.
    ASSERT_TRUE(eventually([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return up;
    })) << peer.err();
    Service::Options options = trusting(testPki().caFile());
    // There is no Broker object here, so the address is passed as text.
    Service service("ssl://127.0.0.1:" + std::to_string(port), options);
    EXPECT_TRUE(exitedWith(service.process().waitFor(slack(30000)), 1)) << service.log();
    // The text is OpenSSL's name for the alert that the peer sends when the two sides share no
    // protocol version.
    EXPECT_EQ(countOf(service.log(),
                      "TLS 连接失败的原因: TLS handshake failed: tlsv1 alert protocol "
                      "version"),
              1)
        << service.log();
    // s_server writes the data it decrypts to its standard output, and a CONNECT packet carries
    // the protocol name "MQTT" in its first bytes.
    EXPECT_EQ(peer.out().find("MQTT"), std::string::npos) << "a CONNECT reached the peer";
}

TEST(Tls, ReconnectsAfterABrokerRestartAndHandlesCommandsAgain) {
    Broker broker(goodTlsBroker());
    Service service(broker, trusting(testPki().caFile()));
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.log();
    // The wait that follows asks for 2 acknowledgements in the log: one from before the restart
    // and one from after it. Asking for 1 would succeed at once on the old line, before the
    // service is back.
    broker.restart();
    // The broker's log goes on in the same file after the restart.
    ASSERT_TRUE(service.waitUntilSubscribed(broker, 2)) << service.log();
    const CtlRun added =
        runCtl({"register", "again", "--interval", "1", "--run", "1"}, ctlEnv(broker));
    ASSERT_TRUE(exitedWith(added.status, 0)) << added.err;
    EXPECT_TRUE(service.waitForRecord("设备 app2dev/again 添加成功！")) << service.log();
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
}

// Checked before any connection: the broker never hears from either program.
TEST(Tls, SettingsThatCannotWorkAreRefusedBeforeConnecting) {
    // Both brokers run and could be reached, so a program that skipped the check would connect and
    // leave a trace in a log.
    Broker plain;
    Broker tls(goodTlsBroker());
    const std::string missing = "/nonexistent/ca.pem";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        // The start of the expected message, which has to name the setting at fault.
        const char* names;
    };
    const std::vector<Case> cases{
        {"authority with a tcp address",
         {{"CORVANE_BROKER_ADDRESS", plain.address()}, {"CORVANE_TLS_CA_FILE", testPki().caFile()}},
         "CORVANE_TLS_CA_FILE is set, but CORVANE_BROKER_ADDRESS"},
        {"certificate without key",
         {{"CORVANE_BROKER_ADDRESS", tls.address()},
          {"CORVANE_TLS_CERT_FILE", testPki().clientCert()}},
         "CORVANE_TLS_CERT_FILE is set without CORVANE_TLS_KEY_FILE"},
        {"key without certificate",
         {{"CORVANE_BROKER_ADDRESS", tls.address()},
          {"CORVANE_TLS_KEY_FILE", testPki().clientKey()}},
         "CORVANE_TLS_KEY_FILE is set without CORVANE_TLS_CERT_FILE"},
        {"unreadable authority",
         {{"CORVANE_BROKER_ADDRESS", tls.address()}, {"CORVANE_TLS_CA_FILE", missing}},
         "CORVANE_TLS_CA_FILE: cannot read /nonexistent/ca.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service::Options options;
        options.env = c.env;
        // Each case brings its own address in `env`, so the broker given to the constructor below
        // does not decide where the service would connect.
        options.with_broker_address = false;
        Service service(plain, options);
        EXPECT_TRUE(exitedWith(service.process().waitFor(slack(10000)), 1));
        // Looked for on standard error, not in the log file as in the tests above.
        EXPECT_NE(service.process().err().find(std::string("corvane-master: ") + c.names),
                  std::string::npos)
            << service.process().err();
        const CtlRun ctl = runCtl({"register", "x", "--interval", "1", "--run", "1"}, c.env);
        // Status 2 sets a bad setting apart from a failed connection, for which corvane-ctl ends
        // with 1. The service gives 1 for both.
        EXPECT_TRUE(exitedWith(ctl.status, 2)) << ctl.err;
        EXPECT_NE(ctl.err.find(std::string("corvane-ctl: ") + c.names), std::string::npos)
            << ctl.err;
    }
    // Checked after the loop, so one count per broker covers all the cases and both programs.
    EXPECT_EQ(countOf(plain.log(), "New client connected"), 0);
    EXPECT_EQ(countOf(tls.log(), "New client connected"), 0);
}

}  // namespace
