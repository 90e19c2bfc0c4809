// corvane-ctl, the real binary, against a real broker and the real service.
#include "support/ctl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/broker.h"
#include "support/child_process.h"
#include "support/commands.h"
#include "support/files.h"
#include "support/mqtt_peer.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Multiplies the longer waiting limits below: at 2, a limit of 10000 ms becomes 20000. The product
// is a double, which std::chrono::milliseconds does not accept, hence the casts to int.
constexpr double kSlack = CORVANE_TIME_SLACK;

using ::runCtl;

// A declaration in this unnamed namespace would hide the global runCtl, so the using-declaration
// above brings it in as an overload. This one adds only the broker's address; tests that need
// other settings call the one that takes an environment.
CtlRun runCtl(const Broker& broker, const std::vector<std::string>& args) {
    return runCtl(args, {{"CORVANE_BROKER_ADDRESS", broker.address()}});
}

TEST(Ctl, RegisteredDeviceIsServedThenRemoved) {
    Broker broker;
    Service service(broker);
    // Commands are sent only once the service listens; one published earlier might reach nobody.
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    MqttPeer device(broker.address(), "device");
    // Subscribed before the registration, so that the first message to the device is not missed.
    device.subscribe("app2dev/#", 1);

    const CtlRun added = runCtl(broker, {"register", "pump1", "--run", "10", "--interval", "30"});
    ASSERT_TRUE(exitedWith(added.status, 0)) << describeStatus(added.status) << added.err;
    // The broker acknowledged before the tool ended, so the service has it or is about to.
    ASSERT_TRUE(service.waitForRecord("设备 app2dev/pump1 添加成功！")) << service.log();
    // One record each: the two numbers were not swapped, although --run came before --interval,
    // and the device was added once.
    EXPECT_EQ(service.count("interval_t:30"), 1);
    EXPECT_EQ(service.count("run_t:10"), 1);

    // Three messages after a single registration show that the service keeps sending by itself.
    ASSERT_TRUE(
        device.waitForCount(3, std::chrono::milliseconds(static_cast<int>(25000 * kSlack))));
    for (const auto& m : device.received()) {
        EXPECT_EQ(m.topic, "app2dev/pump1");
        EXPECT_EQ(m.payload, kControlMessage);
    }

    const CtlRun removed = runCtl(broker, {"remove", "pump1"});
    ASSERT_TRUE(exitedWith(removed.status, 0)) << describeStatus(removed.status) << removed.err;
    ASSERT_TRUE(service.waitForRecord("设备 app2dev/pump1 删除成功！")) << service.log();
    EXPECT_EQ(service.process().err(), "");
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
}

// Every case runs the stub sudo that Service puts first on PATH, never the real one.
TEST(Ctl, RebootReachesTheServicesRebootCommand) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();

    const CtlRun run = runCtl(broker, {"reboot"});
    ASSERT_TRUE(exitedWith(run.status, 0)) << describeStatus(run.status) << run.err;
    // The tool may end before the service has run the command, so the result is polled. Comparing
    // the whole text, not a part of it, would also expose a second call.
    EXPECT_TRUE(eventually([&] { return service.sudoCalls() == "reboot\n"; }))
        << service.sudoCalls();
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
}

// Nothing reaches the broker for a bad argument: a subscriber on the command topic stays empty.
TEST(Ctl, BadArgumentsAreRefusedWithStatusTwoBeforeAnythingIsSent) {
    Broker broker;
    MqttPeer listener(broker.address(), "listener");
    listener.subscribe(kCommandTopic, 1);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Each text is a part of the expected message. 2147483648 is one past the largest 32-bit int,
    // "\xff" is a byte that UTF-8 never uses, and "-1" after --interval has to be read as its
    // value, not as an option. Where --run comes last there is no next argument to take as its
    // number.
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"start"}, "unknown command \"start\""},
        {{"register"}, "register needs a device id"},
        {{"register", "", "--interval", "1", "--run", "1"}, "the device id is empty"},
        {{"register", "a+b", "--interval", "1", "--run", "1"}, "contains '+' or '#'"},
        {{"register", "a/#", "--interval", "1", "--run", "1"}, "contains '+' or '#'"},
        {{"register", "\xff", "--interval", "1", "--run", "1"}, "not valid UTF-8"},
        {{"register", "p", "--interval", "1"}, "register needs --run N"},
        {{"register", "p", "--run", "1"}, "register needs --interval N"},
        {{"register", "p", "--interval", "-1", "--run", "1"}, "not \"-1\""},
        {{"register", "p", "--interval", "2147483648", "--run", "1"}, "not \"2147483648\""},
        {{"register", "p", "--interval", "1.5", "--run", "1"}, "not \"1.5\""},
        {{"register", "p", "--interval", "1", "--run"}, "--run needs a number of seconds"},
        {{"register", "p", "--interval", "1", "--interval", "2", "--run", "1"}, "given twice"},
        {{"register", "p", "--interval", "1", "--run", "1", "--extra"}, "unknown argument"},
        {{"remove"}, "remove takes exactly one device id"},
        {{"remove", "a", "b"}, "remove takes exactly one device id"},
        {{"reboot", "now"}, "reboot takes no arguments"},
        {{"watch", "a", "b"}, "watch takes at most one device id"},
        {{"watch", "+"}, "contains '+' or '#'"},
    };
    for (const Case& c : cases) {
        const CtlRun run = runCtl(broker, c.args);
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_TRUE(exitedWith(run.status, 2)) << label << ": " << describeStatus(run.status);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << label << ": " << run.err;
        EXPECT_NE(run.err.find("corvane-ctl --help"), std::string::npos) << label;
    }
    // A setting the service would refuse is refused here too, before connecting.
    const CtlRun both = runCtl({"remove", "p"}, {{"CORVANE_BROKER_ADDRESS", broker.address()},
                                                 {"CORVANE_PASSWORD", "x"},
                                                 {"CORVANE_PASSWORD_FILE", "/nonexistent"}});
    EXPECT_TRUE(exitedWith(both.status, 2)) << describeStatus(both.status);
    EXPECT_NE(both.err.find("CORVANE_PASSWORD and CORVANE_PASSWORD_FILE are both set"),
              std::string::npos)
        << both.err;

    // A broker address that is no URI at all is a bad setting too, not an unreachable broker.
    const CtlRun bad_uri = runCtl({"remove", "p"}, {{"CORVANE_BROKER_ADDRESS", "http://x"}});
    EXPECT_TRUE(exitedWith(bad_uri.status, 2)) << describeStatus(bad_uri.status) << bad_uri.err;
    EXPECT_NE(bad_uri.err.find("CORVANE_BROKER_ADDRESS"), std::string::npos) << bad_uri.err;

    // Asking for help after a command shows the help and sends nothing.
    const CtlRun help = runCtl(broker, {"remove", "--help"});
    EXPECT_TRUE(exitedWith(help.status, 0)) << describeStatus(help.status);
    // Help that was asked for goes to stdout with status 0; the usage errors above go to stderr
    // with status 2.
    EXPECT_NE(help.out.find("remove ID"), std::string::npos);

    // That nothing arrives cannot be waited for, so a message sent by mistake gets 300 ms to show
    // up. Without the pause the check could pass before delivery.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(listener.received().empty());
}

// The store is read while the service writes it, in the service's dispatch order.
TEST(Ctl, DevicesListsTheStoredFleetWhileTheServiceRuns) {
    TempDir state;
    const std::string path = state / "devices.db";
    Broker broker;
    Service::Options options;
    options.env["CORVANE_STATE_FILE"] = path;
    Service service(broker, options);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    // pump1 is removed later, from between the other two, so the listing must close the gap. The
    // blank in "valve 3" and its zeros check that ids and numbers come back unchanged.
    for (const auto& [id, interval, run] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"pump2", "30", "10"}, {"pump1", "5", "6"}, {"valve 3", "0", "0"}}) {
        const CtlRun added = runCtl(broker, {"register", id, "--interval", interval, "--run", run});
        ASSERT_TRUE(exitedWith(added.status, 0)) << added.err;
    }
    // Waiting for the last device stands for all three, which relies on the service handling
    // commands in order.
    ASSERT_TRUE(service.waitForRecord("设备 app2dev/valve 3 添加成功！")) << service.log();
    ASSERT_TRUE(exitedWith(runCtl(broker, {"remove", "pump1"}).status, 0));
    ASSERT_TRUE(service.waitForRecord("设备 app2dev/pump1 删除成功！")) << service.log();

    const std::map<std::string, std::string> env{{"CORVANE_STATE_FILE", path}};
    const CtlRun listed = runCtl({"devices"}, env);
    EXPECT_TRUE(exitedWith(listed.status, 0)) << listed.err;
    // Fields are separated by tabs, which keeps an id with a blank in one column.
    EXPECT_EQ(listed.out, "ID\tINTERVAL\tRUN\npump2\t30\t10\nvalve 3\t0\t0\n");
    const CtlRun as_json = runCtl({"devices", "--json", "--file", path}, {});
    EXPECT_TRUE(exitedWith(as_json.status, 0)) << as_json.err;
    // Parsed before comparing, so that spacing and member order do not matter while the order of
    // the devices does.
    EXPECT_EQ(
        nlohmann::json::parse(as_json.out),
        nlohmann::json::parse(R"([{"id":"pump2","topic":"app2dev/pump2","interval":30,"run":10},
                                        {"id":"valve 3","topic":"app2dev/valve 3","interval":0,"run":0}])"));
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));

    // A store that cannot be read is a failure at run time, status 1; --file without a path, at
    // the end of this test, is a usage error, status 2.
    const CtlRun missing = runCtl({"devices", "--file", state / "missing.db"}, {});
    EXPECT_TRUE(exitedWith(missing.status, 1));
    EXPECT_EQ(missing.err, "corvane-ctl: cannot read the device store " + (state / "missing.db") +
                               ": 无法打开: No such file or directory\n");
    // This file exists, so the refusal has to come from its content.
    writeFile(state / "notes.txt", "not a store");
    const CtlRun foreign = runCtl({"devices", "--file", state / "notes.txt"}, {});
    EXPECT_TRUE(exitedWith(foreign.status, 1));
    EXPECT_NE(foreign.err.find("不是 SQLite 数据库"), std::string::npos) << foreign.err;
    EXPECT_TRUE(exitedWith(runCtl({"devices", "--file"}, {}).status, 2));
}

TEST(Ctl, HelpExplainsEveryCommand) {
    const CtlRun run = runCtl({"--help"}, {});
    ASSERT_TRUE(exitedWith(run.status, 0));
    for (const char* usage : {"register ID --interval N --run N", "remove ID", "reboot",
                              "watch [ID]", "devices [--json] [--file PATH]",
                              "CORVANE_BROKER_ADDRESS", "CORVANE_STATE_FILE", "exit status"}) {
        EXPECT_NE(run.out.find(usage), std::string::npos) << usage;
    }
}

TEST(Ctl, BrokerThatCannotBeReachedOrRefusesGivesStatusOne) {
    Broker gone;
    // Taken while the broker runs, before it is stopped: the address is well formed, but that
    // broker no longer answers there.
    const std::string address = gone.address();
    gone.stop();
    const CtlRun unreachable = runCtl({"remove", "p"}, {{"CORVANE_BROKER_ADDRESS", address}});
    EXPECT_TRUE(exitedWith(unreachable.status, 1)) << describeStatus(unreachable.status);
    EXPECT_NE(unreachable.err.find("cannot reach the broker at " + address), std::string::npos)
        << unreachable.err;

    // The same credentials settings as the service, the password from a file included.
    Broker guarded(BrokerOptions{{{"operator", "s3cret"}}});
    TempDir dir;
    // The file ends with a newline that is not part of the password; the last case succeeds only
    // if it is dropped.
    writeFile(dir / "password", "s3cret\n");
    struct Case {
        std::map<std::string, std::string> credentials;
        int status;
    };
    // A missing login and a wrong password both end in status 1, the same as an unreachable
    // broker; status 2 stays for bad arguments and settings.
    const std::vector<Case> cases = {
        {{}, 1},
        {{{"CORVANE_USERNAME", "operator"}, {"CORVANE_PASSWORD", "wrong"}}, 1},
        {{{"CORVANE_USERNAME", "operator"}, {"CORVANE_PASSWORD", "s3cret"}}, 0},
        {{{"CORVANE_USERNAME", "operator"}, {"CORVANE_PASSWORD_FILE", dir / "password"}}, 0},
    };
    for (const Case& c : cases) {
        auto env = c.credentials;
        env["CORVANE_BROKER_ADDRESS"] = guarded.address();
        const CtlRun run = runCtl({"remove", "p"}, env);
        EXPECT_TRUE(exitedWith(run.status, c.status)) << describeStatus(run.status) << run.err;
        EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << "the password is never shown";
    }
}

TEST(Ctl, WatchPrintsTheDevicesMessagesWithTimeStampsUntilInterrupted) {
    Broker broker;
    TempDir dir;
    // watch does not end by itself, so it runs as a child process beside the test, with its output
    // in files that can be read meanwhile.
    ChildProcess watch(ctlArgv({"watch", "pump1"}), {{"CORVANE_BROKER_ADDRESS", broker.address()}},
                       dir / "stdout", dir / "stderr");
    // The tool announces itself on stderr, which leaves stdout to the messages. Publishing before
    // that could lose them.
    ASSERT_TRUE(
        eventually([&] { return watch.err().find("watching app2dev/pump1") != std::string::npos; },
                   std::chrono::milliseconds(static_cast<int>(10000 * kSlack))))
        << watch.err();
    MqttPeer sender(broker.address(), "sender");
    // Sent first, so that a wrong delivery should already be in the output by the time "second"
    // is.
    sender.publish("app2dev/pump2", "not for pump1");
    sender.publish("app2dev/pump1", "first");
    sender.publish("app2dev/pump1", "second");
    ASSERT_TRUE(eventually([&] { return watch.out().find("second") != std::string::npos; }))
        << watch.out();

    // The newline is part of the pattern, so each message must end its own line, with exactly
    // three digits of milliseconds in its time stamp.
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} app2dev/pump1 (first|second)\n)");
    const std::string out = watch.out();
    EXPECT_EQ(
        std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()),
        2)
        << out;
    EXPECT_EQ(out.find("pump2"), std::string::npos) << out;
    watch.signal(SIGINT);
    EXPECT_TRUE(exitedWith(watch.waitFor(std::chrono::seconds(5)), 0));
}

// The MQTT library ignores SIGPIPE, so without a check of its own the tool would go on watching
// after the reader of its output has gone.
TEST(Ctl, WatchEndsWhenTheReaderOfItsOutputGoesAway) {
    Broker broker;
    TempDir dir;
    std::string command;
    // Single quotes keep the shell from touching the arguments; this holds as long as none
    // contains one itself.
    for (const auto& arg : ctlArgv({"watch", "pump1"})) command += "'" + arg + "' ";
    // The shell waits for both ends of the pipe but returns head's status. So it is the pipeline
    // ending in time, not its status 0, that shows watch has ended. The tool's stderr is not piped
    // and lands in the file.
    ChildProcess pipeline({"/bin/sh", "-c", command + "| head -n 1"},
                          {{"CORVANE_BROKER_ADDRESS", broker.address()}}, dir / "stdout",
                          dir / "stderr");
    ASSERT_TRUE(eventually(
        [&] { return pipeline.err().find("watching app2dev/pump1") != std::string::npos; },
        std::chrono::milliseconds(static_cast<int>(10000 * kSlack))))
        << pipeline.err();
    MqttPeer sender(broker.address(), "sender");
    sender.publish("app2dev/pump1", "read by head");
    // head ends after its first line, so once that line is in the file the pipe is losing its
    // reader.
    ASSERT_TRUE(
        eventually([&] { return pipeline.out().find("read by head") != std::string::npos; }));
    // head has gone; the next line cannot be written.
    sender.publish("app2dev/pump1", "nobody reads this");
    EXPECT_TRUE(exitedWith(pipeline.waitFor(std::chrono::seconds(5)), 0)) << pipeline.err();
}

}  // namespace
