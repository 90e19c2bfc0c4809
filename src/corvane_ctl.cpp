// corvane-ctl: drives a running corvane-master through the broker, so that operators never write
// command JSON by hand. It reads the same CORVANE_* settings as the service, checks its arguments
// before it connects, publishes at QoS 1 and waits for the broker's acknowledgement.
//
// Exit status: 0 done; 1 the broker could not be reached, refused us or did not acknowledge;
// 2 a bad argument or setting (a broker address that is not a usable URI included).
#include <mqtt/async_client.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_store.h"
#include "networkInfo.h"
#include "settings.h"
#include "tls_probe.h"

namespace {

using nlohmann::json;

const char* const kProgram = "corvane-ctl";
const std::string kCommandTopic = "ser2ser/self-control";
// Prefix of the topics on which devices receive their control messages. badDeviceId counts its 8
// bytes against the topic limit, watch builds its filter from it, and listDevices strips it from
// stored topics, so these three must go on agreeing about it.
const std::string kDevicePrefix = "app2dev/";
constexpr int kBadArguments = 2;
constexpr int kBrokerFailed = 1;
// Applies to each wait separately (connecting, an acknowledgement, disconnecting), not to the
// whole run. A broker that is slow at each of the three can hold a command for about 30 s.
constexpr auto kBrokerTimeout = std::chrono::seconds(10);

// The text repeats values that are set elsewhere: 20.6 s comes from kStatusFresh, the default
// status topic from status(), the default store path from main, and 2147483647 from the INT_MAX
// check in seconds(). Change them together.
const char* const kHelp = R"(usage: corvane-ctl COMMAND [ARGUMENTS]

Sends commands to corvane-master through its MQTT broker and watches what the devices receive.

commands:
  register ID --interval N --run N
      Registers device ID: from the next dispatch cycle on it receives the control message on
      topic app2dev/ID. N is a whole number of seconds from 0 to 2147483647; the service records
      --interval as the device's cool-down time and --run as its usage time.
  remove ID
      Removes device ID; it receives no further control messages.
  reboot
      Reboots the host the service runs on (the service runs "sudo reboot" there).
  watch [ID]
      Prints every control message sent to device ID, or to every device when ID is left out,
      one line each: local time with milliseconds, topic, message. Runs until Ctrl-C.
  status [--all] [--master ID]
      Prints the retained status that the service keeps on CORVANE_STATUS_TOPIC (default
      corvane/{client_id}/status): online or offline, when it was last refreshed, devices,
      control messages sent, publish errors, reconnections. --all prints every master's (the
      topic with {client_id} as a wildcard). The master checked is this host's (its IPv4
      address is the client id), or ID. Exit status 0 only when that master is online and its
      status at most two dispatch cycles (20.6 s) old, so it serves as a monitoring check.
  devices [--json] [--file PATH]
      Lists the devices that the service has stored, in dispatch order: id, interval and run
      time, one device a line (--json: a JSON array for scripts). Reads the store read-only,
      also while the service runs: PATH, else CORVANE_STATE_FILE, else
      /var/lib/corvane/devices.db (where the installed service keeps it).
  --help, -h, help
      Shows this text.

ID is the device's id as the service knows it: not empty, no '+' or '#', valid UTF-8.

settings (environment, as for the service):
  CORVANE_STATE_FILE      the service's device store (devices only)
  CORVANE_STATUS_TOPIC    the service's status topic (status only)
  CORVANE_BROKER_ADDRESS  broker URI (tcp://localhost:1883 when unset; ssl://host:port for TLS)
  CORVANE_TLS_CA_FILE     PEM authorities for the broker's certificate (TLS; system store if unset)
  CORVANE_TLS_CERT_FILE   client certificate, with CORVANE_TLS_KEY_FILE its key (TLS, both or none)
  CORVANE_USERNAME        user name; no credentials are sent when unset
  CORVANE_PASSWORD        password, or
  CORVANE_PASSWORD_FILE   a file whose first line is the password

Commands are published at QoS 1; corvane-ctl ends once the broker has acknowledged them. The
service reports what it did in its own log.

exit status: 0 done, 1 broker unreachable, refusing or not acknowledging, the store missing or
unreadable, or (status) the master offline, stale or silent, 2 bad argument or setting.
)";

// Returns the exit status so that main can report and leave in one statement.
int usageError(const std::string& message) {
    std::cerr << kProgram << ": " << message << "\n"
              << "Try 'corvane-ctl --help'." << std::endl;
    return kBadArguments;
}

// Device ids become topic levels under app2dev/: a wildcard would make the topic unusable, and
// MQTT topics must be UTF-8 of at most 65,535 bytes.
std::optional<std::string> badDeviceId(const std::string& id) {
    // Without this check an empty id would give the bare topic "app2dev/".
    if (id.empty()) return "the device id is empty";
    if (id.find_first_of("+#") != std::string::npos)
        return "the device id \"" + id + "\" contains '+' or '#'";
    // The limit holds for the whole topic in bytes, not characters: with the 8-byte prefix, an id
    // of 65,527 bytes still passes and one of 65,528 does not.
    if (kDevicePrefix.size() + id.size() > 65535) return "the device id is too long";
    // Serialising is used as the UTF-8 check: dump() throws on a malformed string. Passing here
    // also means that deviceCommand, which serialises the same id outside any try block, will not
    // throw because of it.
    try {
        (void)json(id).dump();
    } catch (const json::exception&) {
        return "the device id is not valid UTF-8";
    }
    return std::nullopt;
}

// Whole seconds as the service accepts them, a decimal int; negative values are refused here.
std::optional<std::string> seconds(const std::string& text) {
    // Digits only, so a sign, a space or a decimal point is refused. Ten digits are enough for
    // INT_MAX, and the length limit keeps std::stoll below from overflowing and throwing: the
    // largest text that gets there is 9999999999.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    if (std::stoll(text) > INT_MAX) return std::nullopt;
    // Going through a number drops leading zeros: "0030" is sent as "30". 2147483647 passes,
    // 2147483648 was refused above.
    return std::to_string(std::stoll(text));
}

std::string deviceCommand(const std::string& id, const std::string& interval,
                          const std::string& run, int status) {
    // Both times travel as JSON strings, while the status is a number: 1 registers, 0 removes. For
    // id "lamp", interval "30", run "5" and status 1 the body is
    // {"dev_id":"lamp","interval_t":"30","run_t":"5","status":1}, beside a head with message_type
    // 6000.
    return json{
        {"head", {{"message_type", 6000}}},
        {"body", {{"dev_id", id}, {"interval_t", interval}, {"run_t", run}, {"status", status}}}}
        .dump();
}

// The process id keeps two runs on one host apart, for instance a watch and a register. With equal
// ids the broker would end the first connection when the second one arrives.
std::string clientId() {
    char host[256] = {};
    // The length passed is one less than the zero-filled buffer, so the name stays terminated even
    // when it is cut. If the call fails, the host part is left empty and the id is still usable.
    if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    return std::string(kProgram) + "-" + host + "-" + std::to_string(::getpid());
}

std::string timeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds_now = std::chrono::system_clock::to_time_t(now);
    // The part below a second, which std::time_t cannot hold: 1234567 ms since the epoch leaves
    // 567. It comes from the same `now` as the seconds, so the two cannot disagree around a change
    // of second.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    // localtime_r fills this local variable instead of a buffer shared by the process, which
    // matters because watch calls timeStamp on the MQTT library's thread.
    std::tm local{};
    ::localtime_r(&seconds_now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    char with_millis[40];
    std::snprintf(with_millis, sizeof(with_millis), "%s.%03d", text, static_cast<int>(millis));
    return with_millis;
}

std::atomic<bool> g_stop{false};
// Setting a flag is all that happens in the handler, since printing or disconnecting is not
// allowed in signal context. The loop in watch polls the flag and does the rest.
extern "C" void onStopSignal(int) { g_stop = true; }

// The broker address could not even be turned into a client: a bad setting, not a broker that
// is down.
struct BadAddress : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Translates the library's exception so that callers can tell a bad setting (exit status 2) from a
// broker that fails (exit status 1). Past this point, an mqtt::exception means trouble with the
// connection or the broker.
std::unique_ptr<mqtt::async_client> makeClient(const std::string& address) {
    try {
        return std::make_unique<mqtt::async_client>(address, clientId());
    } catch (const mqtt::exception& ex) {
        throw BadAddress(ex.what());
    }
}

class Connection {
public:
    // Either ends with a connected client or throws: BadAddress from makeClient, mqtt::exception
    // from the connection attempt. A Connection that exists has therefore been accepted by the
    // broker, though it may be lost later.
    explicit Connection(const Settings& settings)
        : address_(settings.broker_address), client_(makeClient(settings.broker_address)) {
        mqtt::connect_options options;
        // A clean session leaves no subscriptions or queued messages at the broker under this
        // client id, which changes with every process.
        options.set_clean_session(true);
        // One protocol version: with the library's default it would try 3.1.1 and then 3.1, each
        // with its own timeout, and a silent broker would hold us twice as long.
        options.set_mqtt_version(MQTTVERSION_3_1_1);
        options.set_connect_timeout(kBrokerTimeout);
        // Without a user name nothing is sent, not even a password that is set.
        if (!settings.username.empty()) {
            options.set_user_name(settings.username);
            options.set_password(settings.password);
        }
        const bool tls = isTlsAddress(settings.broker_address);
        if (tls) {
            options.set_ssl(brokerSslOptions(settings.tls));
        }
        try {
            // wait() has no limit of its own here; the connect timeout set above is what ends it
            // when the broker stays silent.
            client_->connect(options)->wait();
        } catch (const mqtt::exception&) {
            // The diagnosis makes a second handshake, so a failing TLS run takes longer than the
            // connect alone. The original exception is then rethrown, and the caller prints the
            // library's reason after the TLS line.
            if (tls) reportTlsFailure(settings);
            throw;
        }
    }
    ~Connection() {
        try {
            // A lost connection is skipped, since there is nothing left to close. The wait is
            // bounded and library errors are swallowed, because an exception leaving a destructor
            // would end the program. The exit status has been decided before this runs.
            if (client_->is_connected()) client_->disconnect()->wait_for(kBrokerTimeout);
        } catch (const mqtt::exception&) {
        }
    }

    mqtt::async_client& client() { return *client_; }

    // QoS 1, waiting for the broker's PUBACK.
    bool publish(const std::string& topic, const std::string& payload) {
        // The last argument leaves the message unretained. A retained command would be handed to
        // the service again each time it subscribes, which for a reboot would mean rebooting again
        // after every start.
        auto token = client_->publish(topic, payload.data(), payload.size(), 1, false);
        // False means only that time ran out. A delivery that failed outright throws
        // mqtt::exception instead, which send() reports through unreachable().
        if (!token->wait_for(kBrokerTimeout)) {
            std::cerr << kProgram << ": the broker at " << address_
                      << " did not acknowledge the command" << std::endl;
            return false;
        }
        return true;
    }

private:
    // Why our own handshake fails, before the caller's "cannot reach" line.
    void reportTlsFailure(const Settings& settings) {
        // An empty verdict means that our own handshake passed, so the cause lies elsewhere, such
        // as refused credentials, and no TLS line is printed.
        const std::string verdict = diagnoseTls(settings.broker_address, settings.tls);
        if (!verdict.empty()) std::cerr << kProgram << ": TLS: " << verdict << std::endl;
    }

    std::string address_;
    std::unique_ptr<mqtt::async_client> client_;
};

int badAddress(const Settings& settings, const BadAddress& ex) {
    std::cerr << kProgram << ": CORVANE_BROKER_ADDRESS: \"" << settings.broker_address
              << "\" is not a usable broker address: " << ex.what() << std::endl;
    return kBadArguments;
}

// Also reports a connection that was made and then failed during a publish or subscribe, as those
// waits throw the same exception type.
int unreachable(const Settings& settings, const mqtt::exception& ex) {
    std::cerr << kProgram << ": cannot reach the broker at " << settings.broker_address << ": "
              << ex.what() << std::endl;
    return kBrokerFailed;
}

int send(const Settings& settings, const std::string& payload) {
    try {
        Connection connection(settings);
        return connection.publish(kCommandTopic, payload) ? 0 : kBrokerFailed;
    } catch (const BadAddress& ex) {
        return badAddress(settings, ex);
    } catch (const mqtt::exception& ex) {
        return unreachable(settings, ex);
    }
}

int watch(const Settings& settings, const std::string& filter) {
    // The library's thread writes these through the callbacks below. They are declared before the
    // Connection so that they are still alive while its destructor disconnects and messages may
    // still arrive.
    std::atomic<bool> lost{false};
    std::atomic<bool> output_closed{false};
    std::mutex output;
    try {
        Connection connection(settings);
        // Only now: while connecting, Ctrl-C keeps its default and ends the tool at once.
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        auto& client = connection.client();
        // Installed before subscribing, since messages can arrive as soon as the broker has
        // accepted the filter.
        client.set_message_callback([&output, &output_closed](mqtt::const_message_ptr message) {
            const std::string line =
                timeStamp() + " " + message->get_topic() + " " + message->get_payload_str();
            std::lock_guard<std::mutex> lock(output);
            std::cout << line << std::endl;
            // The MQTT library ignores SIGPIPE, so a reader that went away (watch | head) shows
            // only as a failed write.
            if (!std::cout) output_closed = true;
        });
        // Connection does not switch on automatic reconnection, so a lost connection is final for
        // this run and ends the loop below.
        client.set_connection_lost_handler([&lost](const std::string&) { lost = true; });
        if (!client.subscribe(filter, 1)->wait_for(kBrokerTimeout)) {
            std::cerr << kProgram << ": the broker at " << settings.broker_address
                      << " did not acknowledge the subscription" << std::endl;
            return kBrokerFailed;
        }
        {
            std::lock_guard<std::mutex> lock(output);
            std::cerr << kProgram << ": watching " << filter << " on " << settings.broker_address
                      << "; Ctrl-C ends" << std::endl;
        }
        // The main thread only waits here; printing happens in the message callback. Polling means
        // that a signal, a lost broker or a closed output is noticed within about 50 ms.
        while (!g_stop && !lost && !output_closed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Tested before the normal return, so a lost broker gives exit status 1 even if Ctrl-C
        // came at the same moment. Ctrl-C alone, or a reader that went away, counts as success.
        if (lost) {
            std::cerr << kProgram << ": lost the connection to the broker at "
                      << settings.broker_address << std::endl;
            return kBrokerFailed;
        }
        return 0;
    } catch (const BadAddress& ex) {
        return badAddress(settings, ex);
    } catch (const mqtt::exception& ex) {
        return unreachable(settings, ex);
    }
}

// Parses "--interval N --run N" in either order; each exactly once.
std::optional<std::string> parseTimes(const std::vector<std::string>& args, std::string& interval,
                                      std::string& run) {
    // Parsed into locals first: the caller's `interval` and `run` are written only when both
    // options were valid. An engaged optional also marks an option as already seen, which is how a
    // repeat is caught.
    std::optional<std::string> got_interval, got_run;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option != "--interval" && option != "--run")
            return "unknown argument \"" + option + "\"";
        auto& slot = option == "--interval" ? got_interval : got_run;
        if (slot) return option + " is given twice";
        if (i + 1 >= args.size()) return option + " needs a number of seconds";
        // The increment consumes the value, so the loop goes on with the next option. In
        // "--interval --run 5" the value is "--run", which seconds() refuses, rather than a new
        // option.
        slot = seconds(args[++i]);
        if (!slot)
            return option + " needs a whole number of seconds from 0 to 2147483647, not \"" +
                   args[i] + "\"";
    }
    if (!got_interval) return "register needs --interval N";
    if (!got_run) return "register needs --run N";
    interval = *got_interval;
    run = *got_run;
    return std::nullopt;
}

// A master's status is fresh when it was refreshed within two dispatch cycles of 10.3 s.
constexpr std::chrono::milliseconds kStatusFresh{2 * 10300};

std::string substituted(std::string topic, const std::string& client_id) {
    const std::string mark = "{client_id}";
    // The search resumes after the inserted text, so a client id that itself contains the mark
    // cannot make the loop endless. "corvane/{client_id}/status" becomes "corvane/m1/status" for
    // m1, and "corvane/+/status" for the --all filter.
    for (auto at = topic.find(mark); at != std::string::npos;
         at = topic.find(mark, at + client_id.size())) {
        topic.replace(at, mark.size(), client_id);
    }
    return topic;
}

// "2026-12-21T05:12:03Z" to a time; nothing for anything else.
std::optional<std::time_t> utcSeconds(const std::string& text) {
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // strptime stops where the format ends and accepts what follows, so the end has to be checked
    // too: "2026-12-21T05:12:03Zx" is refused.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, as the Z demands; mktime would shift the result by the
    // host's time zone.
    return ::timegm(&parts);
}

// Prints the retained status of the master `client_id` (or of every master, with `all`) and
// returns 0 only when that master is online and its status fresh.
int status(const Settings& settings, const std::string& client_id, bool all) {
    const std::string pattern = settings.status_topic.empty()
                                    ? std::string("corvane/{client_id}/status")
                                    : settings.status_topic;
    const std::string named = substituted(pattern, client_id);
    const std::string filter = all ? substituted(pattern, "+") : named;
    // Both outlive the Connection in the try block, whose callback fills the list on the library's
    // thread. The messages are judged after that block, once the connection has ended.
    std::mutex received_mutex;
    std::vector<std::pair<std::string, std::string>> received;
    try {
        Connection connection(settings);
        auto& client = connection.client();
        client.set_message_callback([&](mqtt::const_message_ptr message) {
            std::lock_guard<std::mutex> lock(received_mutex);
            received.emplace_back(message->get_topic(), message->get_payload_str());
        });
        if (!client.subscribe(filter, 1)->wait_for(kBrokerTimeout)) {
            std::cerr << kProgram << ": the broker at " << settings.broker_address
                      << " did not acknowledge the subscription" << std::endl;
            return kBrokerFailed;
        }
        // The broker sends what it retained right after the subscription.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } catch (const BadAddress& ex) {
        return badAddress(settings, ex);
    } catch (const mqtt::exception& ex) {
        return unreachable(settings, ex);
    }
    std::lock_guard<std::mutex> lock(received_mutex);
    const std::time_t now = std::time(nullptr);
    // Starts as a failure and is changed only by a message on `named`, so a silent master fails
    // the check. With --all the other masters are printed but do not affect the exit status.
    int verdict = kBrokerFailed;
    std::string why =
        "no status on " + named + " (not running, or CORVANE_STATUS_TOPIC unset there)";
    for (const auto& [topic, payload] : received) {
        // With exceptions switched off, text that is not JSON gives a discarded value, which is
        // not an object. It is shown as "unreadable" and counts as not online, like valid JSON of
        // another kind such as a list.
        const json doc = json::parse(payload, nullptr, false);
        std::string state = "unreadable";
        std::string line;
        bool fresh = false;
        if (doc.is_object()) {
            state = doc.value("state", std::string("unknown"));
            // A missing "updated" becomes an empty string, which utcSeconds refuses. `fresh` then
            // stays false, so an online master without a time is reported as stale.
            const auto updated = utcSeconds(doc.value("updated", std::string()));
            if (updated) {
                const long age = static_cast<long>(now - *updated);
                // The age is in whole seconds and the limit is 20,600 ms, so 20 s is fresh and 21
                // s is stale.
                fresh = std::chrono::seconds(age) <= kStatusFresh;
                line += " updated " + doc.value("updated", std::string()) + " (" +
                        std::to_string(age) + " s ago)";
            }
            if (state == "online") {
                for (const char* figure : {"devices", "sent", "publish_errors", "reconnections"}) {
                    if (doc.contains(figure))
                        line += std::string(" ") + figure + " " + doc[figure].dump();
                }
            }
            line += " version " + doc.value("version", std::string("?")) + " started " +
                    doc.value("started", std::string("?"));
        }
        const bool good = state == "online" && fresh;
        // The STALE mark is for masters that claim to be online; for another state the age in the
        // line is enough.
        std::cout << topic << ": " << state << (state == "online" && !fresh ? " STALE" : "") << line
                  << std::endl;
        if (topic == named) {
            verdict = good ? 0 : kBrokerFailed;
            // Once a message is not good, a state of "online" can only have failed on freshness,
            // hence the last alternative. If several messages came on the topic, the last one
            // decides both the verdict and the reason.
            why = good ? "" : state != "online" ? "the master is " + state : "its status is stale";
        }
    }
    if (verdict != 0) std::cerr << kProgram << ": " << named << ": " << why << std::endl;
    return verdict;
}

// Lists the store's devices; the service may be writing it meanwhile (readers never block it).
int listDevices(const std::string& path, bool as_json) {
    // Filled inside the try block and printed after it, so the store is already closed while the
    // output is written, however slow its reader is.
    std::vector<StoredDevice> devices;
    try {
        DeviceStore store(path, DeviceStore::Access::ReadOnly);
        devices = store.load();
    } catch (const StoreError& ex) {
        std::cerr << kProgram << ": cannot read the device store " << path << ": " << ex.what()
                  << std::endl;
        return kBrokerFailed;
    }
    // The store keeps whole topics. Removing the prefix gives the id in the form that register and
    // remove take: "app2dev/lamp" becomes "lamp". A stored name without the prefix is shown
    // unchanged.
    auto idOf = [](const std::string& topic) {
        return topic.compare(0, kDevicePrefix.size(), kDevicePrefix) == 0
                   ? topic.substr(kDevicePrefix.size())
                   : topic;
    };
    if (as_json) {
        // Explicitly an array, so that an empty store prints "[]"; a default-constructed value
        // would print "null".
        json list = json::array();
        for (const auto& device : devices) {
            list.push_back({{"id", idOf(device.id)},
                            {"topic", device.id},
                            {"interval", device.interval},
                            {"run", device.run}});
        }
        // An indent of -1 keeps the array on one line. The replace handler puts U+FFFD where a
        // stored text is not valid UTF-8; by default dump() would throw and the list would be
        // lost.
        std::cout << list.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
        return 0;
    }
    std::cout << "ID\tINTERVAL\tRUN\n";
    for (const auto& device : devices) {
        std::cout << idOf(device.id) << '\t' << device.interval << '\t' << device.run << '\n';
    }
    std::cout << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("no command given");
    const std::string command = args.front();
    args.erase(args.begin());
    // Help wins wherever it is asked for, so that "remove --help" never removes a device called
    // "--help".
    const bool help_asked = std::find_if(args.begin(), args.end(), [](const std::string& arg) {
                                return arg == "--help" || arg == "-h";
                            }) != args.end();
    if (command == "--help" || command == "-h" || command == "help" || help_asked) {
        std::cout << kHelp;
        return 0;
    }

    // Exactly one of these is filled by the commands that go on to the end of main: register,
    // remove and reboot set the payload, watch sets the filter. The last line chooses between send
    // and watch by whether the filter is empty. status and devices return from their own branches.
    std::string payload;
    std::string watch_filter;
    if (command == "register") {
        if (args.empty()) return usageError("register needs a device id");
        const std::string id = args.front();
        if (auto bad = badDeviceId(id)) return usageError(*bad);
        std::string interval, run;
        // The id has been taken, so only the arguments after it are parsed. Options must therefore
        // follow the id: in "register --interval 30 --run 5", "--interval" would be taken as the
        // id.
        if (auto bad = parseTimes({args.begin() + 1, args.end()}, interval, run))
            return usageError(*bad);
        payload = deviceCommand(id, interval, run, 1);
    } else if (command == "remove") {
        if (args.size() != 1) return usageError("remove takes exactly one device id");
        if (auto bad = badDeviceId(args.front())) return usageError(*bad);
        // The service reads both times before it looks at the status, even for a removal.
        payload = deviceCommand(args.front(), "0", "0", 0);
    } else if (command == "reboot") {
        if (!args.empty()) return usageError("reboot takes no arguments");
        payload = json{{"head", {{"message_type", 2011}}}}.dump();
    } else if (command == "watch") {
        if (args.size() > 1) return usageError("watch takes at most one device id");
        if (!args.empty()) {
            if (auto bad = badDeviceId(args.front())) return usageError(*bad);
            watch_filter = kDevicePrefix + args.front();
        } else {
            // '#' covers any number of levels, which is needed because a device id may contain
            // '/': "app2dev/hall/lamp" matches here but would not match "app2dev/+".
            watch_filter = kDevicePrefix + "#";
        }
    } else if (command == "status") {
        bool all = false;
        std::string master = NetworkInfo::getip();
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--all") {
                all = true;
            } else if (args[i] == "--master" && i + 1 < args.size() && !args[i + 1].empty()) {
                master = args[++i];
            } else {
                return usageError("status takes only --all and --master ID");
            }
        }
        const auto settings = readSettings(kProgram, std::cerr);
        if (!settings) return kBadArguments;
        return status(*settings, master, all);
    } else if (command == "devices") {
        bool as_json = false;
        // Read directly rather than through readSettings, so the list can be printed even when the
        // broker settings are missing or wrong. An empty variable counts as unset, and --file
        // overrides both it and the default path.
        const char* from_env = std::getenv("CORVANE_STATE_FILE");
        std::string path =
            from_env != nullptr && *from_env != '\0' ? from_env : "/var/lib/corvane/devices.db";
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--json") {
                as_json = true;
            } else if (args[i] == "--file" && i + 1 < args.size() && !args[i + 1].empty()) {
                path = args[++i];
            } else if (args[i] == "--file") {
                return usageError("--file needs a path");
            } else {
                return usageError("devices takes only --json and --file PATH");
            }
        }
        return listDevices(path, as_json);
    } else {
        return usageError("unknown command \"" + command + "\"");
    }

    // Reached only with arguments already checked, so a mistyped command is reported before a bad
    // setting, and neither gets as far as the broker.
    const auto settings = readSettings(kProgram, std::cerr);
    if (!settings) return kBadArguments;
    return watch_filter.empty() ? send(*settings, payload) : watch(*settings, watch_filter);
}
