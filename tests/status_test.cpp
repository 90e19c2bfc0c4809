// The retained status topic of the real service (CORVANE_STATUS_TOPIC) as MQTT tools see it:
// "online" with its figures, refreshed every cycle and after a reconnection, "offline" from the
// last will when the service dies and from the service itself when it stops; nothing at all
// without the setting; and corvane-ctl status as a monitoring check.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/child_process.h"
#include "support/commands.h"
#include "support/ctl.h"
#include "support/mqtt_peer.h"
#include "support/service.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kSlack = CORVANE_TIME_SLACK;

// Scales the waits that hang on the service's own timing. The cast drops any fraction of a
// millisecond: with a slack of 1.5, 5001 ms becomes 7501.
std::chrono::milliseconds slack(int ms) {
    return std::chrono::milliseconds(static_cast<int>(ms * kSlack));
}

// Handed over with the placeholder still in it, to the service and to corvane-ctl alike;
// statusTopic() is the filled-in form the tests expect both to arrive at.
const std::string kPattern = "corvane/{client_id}/status";

std::string statusTopic() { return "corvane/" + Service::clientId() + "/status"; }

Service::Options withStatus(const std::string& topic = kPattern) {
    Service::Options options;
    options.env["CORVANE_STATUS_TOPIC"] = topic;
    return options;
}

// The status documents that `peer` received, in order.
std::vector<json> statuses(MqttPeer& peer) {
    std::vector<json> found;
    for (const auto& m : peer.received()) {
        // The exact topic match drops whatever else a wildcard subscription brought in. With
        // exceptions switched off, a payload that is not JSON becomes a discarded value in the
        // list instead of throwing here.
        if (m.topic == statusTopic()) found.push_back(json::parse(m.payload, nullptr, false));
    }
    return found;
}

// Each poll parses the peer's whole history again, so a status that came before the call counts,
// and so does one that a later status has replaced. A true result means "was seen", not "is the
// current state".
bool waitForStatus(MqttPeer& peer, const std::function<bool(const json&)>& wanted,
                   std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            for (const auto& s : statuses(peer)) {
                if (wanted(s)) return true;
            }
            return false;
        },
        timeout);
}

TEST(StatusTopic, OnlineRefreshesEveryCycleAndTheWillSaysOfflineWhenTheServiceDies) {
    Broker broker;
    MqttPeer watcher(broker.address(), "watcher");
    // Subscribed before the service starts, so that the very first status is among those received.
    watcher.subscribe("corvane/+/status", 1);
    Service service(broker, withStatus());
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.log();
    ASSERT_TRUE(waitForStatus(
        watcher, [](const json& s) { return s.value("state", "") == "online"; }, slack(5000)));
    // The earliest status, taken before any command is sent; that is why all the counters below
    // can be expected to be zero.
    const json first = statuses(watcher).front();
    EXPECT_EQ(first["client_id"], Service::clientId());
    EXPECT_EQ(first["version"], "0.1.0");
    for (const char* field : {"started", "updated"}) {
        // "%Y-%m-%dT%H:%M:%SZ" gives 10 characters of date, the T, 8 of time and the Z: 20.
        EXPECT_EQ(first[field].get<std::string>().size(), 20u) << first.dump();
    }
    EXPECT_EQ(first["devices"], 0);
    EXPECT_EQ(first["sent"], 0);
    EXPECT_EQ(first["publish_errors"], 0);
    EXPECT_EQ(first["reconnections"], 0);

    MqttPeer operator_(broker.address(), "operator");
    operator_.publish(kCommandTopic, deviceCommand("pump1", "30", "10", 1));
    // After the first cycle: one device, its three messages.
    ASSERT_TRUE(waitForStatus(
        watcher, [](const json& s) { return s.value("sent", 0) == 3 && s["devices"] == 1; },
        slack(25000)))
        << service.log();

    // SIGKILL cannot be caught, so the service gets no chance to publish "offline" itself and only
    // the broker's will can bring it.
    service.process().signal(SIGKILL);
    ASSERT_TRUE(waitForStatus(
        watcher, [](const json& s) { return s.value("state", "") == "offline"; }, slack(10000)))
        << "the will did not come";
    // And it stays there for whoever asks later.
    MqttPeer later(broker.address(), "later");
    // A broker sets the retained flag when it answers a new subscription from its store, so this
    // late peer shows that the will was kept and not just passed on.
    later.subscribe(statusTopic(), 1);
    ASSERT_TRUE(later.waitForCount(1, 5s));
    EXPECT_TRUE(later.received().front().retained);
    EXPECT_EQ(json::parse(later.received().front().payload)["state"], "offline");
}

TEST(StatusTopic, AReconnectionIsCountedAndSigintLeavesOfflineBehind) {
    Broker broker;
    Service service(broker, withStatus());
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.log();
    broker.restart();
    // The count includes the subscription from before the restart, hence 2.
    ASSERT_TRUE(service.waitUntilSubscribed(broker, 2)) << service.log();
    // Connected only after the restart, so this peer's connection does not have to survive it.
    MqttPeer watcher(broker.address(), "watcher");
    watcher.subscribe(statusTopic(), 1);
    ASSERT_TRUE(waitForStatus(
        watcher, [](const json& s) { return s.value("reconnections", 0) == 1; }, slack(10000)))
        << service.log();

    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
    // The watcher should get two messages: the retained "online" with one reconnection, then
    // "offline". A will on top of the service's own message would make three.
    ASSERT_TRUE(waitForStatus(
        watcher, [](const json& s) { return s.value("state", "") == "offline"; }, slack(5000)));
    // An orderly stop: the broker did not need the will.
    EXPECT_EQ(countOf(broker.log(), "Sending PUBLISH to watcher"), 2) << broker.log();
}

TEST(StatusTopic, UnsetOrEmptyLeavesNoStatusAndNoWill) {
    for (const bool set_empty : {false, true}) {
        SCOPED_TRACE(set_empty ? "empty" : "unset");
        // A new broker for each round keeps the first round's log lines and messages out of the
        // second.
        Broker broker;
        MqttPeer watcher(broker.address(), "watcher");
        watcher.subscribe("#", 1);
        Service service(broker, set_empty ? withStatus("") : Service::Options{});
        ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.log();
        const std::string log = broker.log();
        const auto connect = log.find("New client connected from 127.0.0.1");
        // If the connect line is missing, the search starts at npos and finds nothing, so this
        // assertion fails in that case too.
        ASSERT_NE(log.find("No will message specified", connect), std::string::npos) << log;
        // The search is case-sensitive: the capital W keeps "No will message specified" from
        // matching.
        EXPECT_EQ(log.find("Will message specified"), std::string::npos) << log;
        EXPECT_TRUE(exitedWith(service.interrupt(), 0));
        // Looked at after the stop, so an "offline" sent on the way out would count too. The
        // streamed front() is evaluated only on failure, when the list is not empty.
        EXPECT_TRUE(watcher.received().empty()) << watcher.received().front().topic;
    }
}

// Access control that keeps the service off its status topic costs the status, nothing else.
TEST(StatusTopic, ABrokerThatRefusesTheTopicStillGetsItsDevicesServed) {
    BrokerOptions options;
    // The status topic lies outside both listed trees, so publishing to it is refused.
    options.acl = "topic readwrite ser2ser/#\ntopic readwrite app2dev/#\n";
    Broker broker(options);
    MqttPeer device(broker.address(), "device");
    device.subscribe("app2dev/#", 1);
    Service service(broker, withStatus());
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.log();
    MqttPeer operator_(broker.address(), "operator");
    operator_.publish(kCommandTopic, deviceCommand("pump1", "30", "10", 1));
    ASSERT_TRUE(device.waitForCount(3, slack(25000))) << service.log();
    // Shows that the refusal really took place; without it the test could pass with the access
    // list having no effect.
    EXPECT_GE(countOf(broker.log(), "Denied PUBLISH from " + Service::clientId()), 1);
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
}

TEST(CtlStatus, ExitsZeroOnlyForAMasterThatIsOnlineAndFresh) {
    Broker broker;
    const std::map<std::string, std::string> env{{"CORVANE_BROKER_ADDRESS", broker.address()},
                                                 {"CORVANE_STATUS_TOPIC", kPattern}};
    // Nothing is retained on a new broker, so this is the case of a master never heard of.
    CtlRun none = runCtl({"status"}, env);
    EXPECT_TRUE(exitedWith(none.status, 1)) << none.err;
    EXPECT_NE(none.err.find("no status on " + statusTopic()), std::string::npos) << none.err;

    Service service(broker, withStatus());
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.log();
    // Being subscribed does not mean the first status is out yet, so the check is repeated until
    // it succeeds.
    ASSERT_TRUE(eventually([&] { return exitedWith(runCtl({"status"}, env).status, 0); }, 5s));
    const CtlRun online = runCtl({"status"}, env);
    EXPECT_NE(online.out.find(statusTopic() + ": online updated "), std::string::npos)
        << online.out;

    // Another master whose status went quiet a minute ago.
    MqttPeer other(broker.address(), "other");
    const std::time_t minute_ago = std::time(nullptr) - 60;
    std::tm parts{};
    ::gmtime_r(&minute_ago, &parts);
    char updated[32];
    std::strftime(updated, sizeof(updated), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // Retained, because corvane-ctl connects later and would otherwise find nothing.
    other.publish("corvane/10.9.8.7/status",
                  json{{"state", "online"}, {"client_id", "10.9.8.7"}, {"updated", updated}}.dump(),
                  1, true);
    // The state still reads "online"; the age of "updated" alone makes the check fail.
    const CtlRun stale = runCtl({"status", "--master", "10.9.8.7"}, env);
    EXPECT_TRUE(exitedWith(stale.status, 1));
    EXPECT_NE(stale.out.find("corvane/10.9.8.7/status: online STALE"), std::string::npos)
        << stale.out;
    const CtlRun all = runCtl({"status", "--all"}, env);
    EXPECT_TRUE(exitedWith(all.status, 0)) << all.err;
    // "online STALE" contains the searched text as well, so both masters count, and the stale one
    // does not turn the exit status of --all into 1.
    EXPECT_EQ(countOf(all.out, "/status: online"), 2) << all.out;

    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
    const CtlRun offline = runCtl({"status"}, env);
    EXPECT_TRUE(exitedWith(offline.status, 1));
    EXPECT_NE(offline.out.find(statusTopic() + ": offline"), std::string::npos) << offline.out;
    // A wrong option gives 2, which a monitor can tell from the 1 of an unhealthy master.
    EXPECT_TRUE(exitedWith(runCtl({"status", "--bogus"}, env).status, 2));
}

}  // namespace
