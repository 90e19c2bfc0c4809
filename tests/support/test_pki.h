// Certificates for TLS tests, made with the openssl tool in a temporary folder of their own: a test
// authority that signs a good server certificate for 127.0.0.1, one with the wrong name, an
// expired one and a client certificate, and a second authority whose client certificate the first
// does not know. Keys are EC P-256 (quick to make) and unencrypted PEM, so that mosquitto and the
// clients load them without a pass phrase.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

class TestPki {
public:
    TestPki() : root_(std::filesystem::absolute(dir_.path())) {
        writeFile(path("pki.cnf"), config());
        for (const char* name : {"ca", "other-ca"}) {
            std::filesystem::create_directory(root_ / (std::string(name) + ".signed"));
            writeFile(path(std::string(name) + ".index"), "");
        }
        makeAuthority("ca", "Corvane Test CA");
        makeAuthority("other-ca", "Corvane Other Test CA");
        signCertificate("ca", "server", "/CN=127.0.0.1", "server_ext");
        signCertificate("ca", "wrong-name", "/CN=wrong.example", "wrong_name_ext");
        // openssl x509 -req of OpenSSL 3.0 cannot date a certificate back; openssl ca can.
        signCertificate("ca", "expired", "/CN=127.0.0.1", "server_ext",
                        {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
        signCertificate("ca", "client", "/CN=corvane-test-client", "client_ext");
        signCertificate("other-ca", "stranger", "/CN=corvane-test-stranger", "client_ext");
    }
    // TempDir would remove a relative path (from a relative TMPDIR) from wherever the test has
    // gone since; the absolute one is removed from anywhere.
    ~TestPki() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // The folder that holds everything, for tests that want to add a file of their own.
    std::string dir() const { return root_.string(); }

    std::string caFile() const { return path("ca.crt"); }
    std::string otherCaFile() const { return path("other-ca.crt"); }

    // For 127.0.0.1 and localhost, signed by the test authority.
    std::string serverCert() const { return path("server.crt"); }
    std::string serverKey() const { return path("server.key"); }

    // Signed by the test authority for wrong.example only, so a client that checks the host
    // name must refuse it at 127.0.0.1.
    std::string wrongNameCert() const { return path("wrong-name.crt"); }
    std::string wrongNameKey() const { return path("wrong-name.key"); }

    // Right name and authority, but valid only from 2020-01-01 to 2020-01-02.
    std::string expiredCert() const { return path("expired.crt"); }
    std::string expiredKey() const { return path("expired.key"); }

    // CN corvane-test-client, signed by the test authority.
    std::string clientCert() const { return path("client.crt"); }
    std::string clientKey() const { return path("client.key"); }

    // A client certificate from the other authority, which a broker trusting only the test
    // authority must refuse.
    std::string strangerCert() const { return path("stranger.crt"); }
    std::string strangerKey() const { return path("stranger.key"); }

private:
    std::string path(const std::string& name) const { return (root_ / name).string(); }

    // Every path in the config is relative, and openssl runs in our folder: a temporary folder
    // whose name holds a '$' or a '#' would otherwise be read as a variable or a comment.
    static std::string config() {
        std::string text =
            "[ req ]\n"
            "distinguished_name = req_dn\n"
            "prompt = no\n"
            "[ req_dn ]\n"
            "CN = unused\n"
            "[ policy_cn ]\n"
            "commonName = supplied\n"
            "[ ca_ext ]\n"
            "basicConstraints = critical, CA:true\n"
            "keyUsage = critical, keyCertSign, cRLSign\n"
            "subjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid:always\n"
            "[ server_ext ]\n"
            "basicConstraints = critical, CA:false\n"
            "keyUsage = critical, digitalSignature\n"
            "extendedKeyUsage = serverAuth\n"
            "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
            "subjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid\n"
            "[ wrong_name_ext ]\n"
            "basicConstraints = critical, CA:false\n"
            "keyUsage = critical, digitalSignature\n"
            "extendedKeyUsage = serverAuth\n"
            "subjectAltName = DNS:wrong.example\n"
            "subjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid\n"
            "[ client_ext ]\n"
            "basicConstraints = critical, CA:false\n"
            "keyUsage = critical, digitalSignature\n"
            "extendedKeyUsage = clientAuth\n"
            "subjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid\n";
        // One openssl ca section per authority, each with its own database; random serials
        // spare us a serial file, and the same subject may be signed more than once.
        for (const std::string name : {"ca", "other-ca"}) {
            text += "[ " + name + " ]\n";
            text += "database = " + name + ".index\n";
            text += "new_certs_dir = " + name + ".signed\n";
            text += "certificate = " + name + ".crt\n";
            text += "private_key = " + name + ".key\n";
            text += "rand_serial = yes\n";
            text += "unique_subject = no\n";
            text += "copy_extensions = none\n";
            text += "email_in_dn = no\n";
            text += "default_md = sha256\n";
            text += "default_days = 825\n";
            text += "policy = policy_cn\n";
        }
        return text;
    }

    // The start of an openssl req that makes a new unencrypted P-256 key in `name`.key.
    static std::vector<std::string> requestWithNewKey(const std::string& name) {
        std::vector<std::string> argv{"openssl", "req", "-config", "pki.cnf", "-noenc"};
        append(argv, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
        append(argv, {"-keyout", name + ".key"});
        return argv;
    }

    static void append(std::vector<std::string>& argv, std::initializer_list<std::string> more) {
        argv.insert(argv.end(), more.begin(), more.end());
    }

    // A self-signed authority, valid for ten years from now.
    void makeAuthority(const std::string& name, const std::string& common_name) {
        std::vector<std::string> argv = requestWithNewKey(name);
        append(argv, {"-x509", "-sha256", "-days", "3650", "-extensions", "ca_ext"});
        append(argv, {"-subj", "/CN=" + common_name, "-out", name + ".crt"});
        run(argv);
    }

    // A new key and request, then the certificate for it from `authority` with the extensions
    // of `extensions`.
    void signCertificate(const std::string& authority, const std::string& name,
                         const std::string& subject, const std::string& extensions,
                         std::initializer_list<std::string> extra = {}) {
        std::vector<std::string> request = requestWithNewKey(name);
        append(request, {"-new", "-subj", subject, "-out", name + ".csr"});
        run(request);
        std::vector<std::string> sign{"openssl", "ca", "-config", "pki.cnf", "-batch", "-notext"};
        append(sign, {"-name", authority, "-extensions", extensions});
        append(sign, {"-in", name + ".csr", "-out", name + ".crt"});
        append(sign, extra);
        run(sign);
    }

    // Runs one openssl step in our folder, straight from an argument vector (no shell), and
    // throws with what openssl wrote to its standard error when the step fails.
    void run(const std::vector<std::string>& argv) const {
        const std::string out = path("openssl.stdout");
        const std::string err = path("openssl.stderr");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            throw std::runtime_error("cannot run openssl (is the openssl package installed?): " +
                                     std::string(std::strerror(spawned)));
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                throw std::runtime_error(std::string("waitpid for openssl: ") +
                                         std::strerror(errno));
            }
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string command;
            for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
            throw std::runtime_error("test PKI step failed: " + command + "\n" + readFile(err));
        }
    }

    TempDir dir_;
    std::filesystem::path root_;
};

// One PKI for the whole test binary, made on first use: a few openssl runs are cheap, but not
// cheap enough to repeat in every test.
inline const TestPki& testPki() {
    static const TestPki pki;
    return pki;
}
