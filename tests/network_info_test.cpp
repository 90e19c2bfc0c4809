/*
 * Compares the answers of NetworkInfo with what `ip` and /sys/class/net show for the same machine,
 * then with interfaces the test builds itself. The first group has to accept whatever the host
 * offers, so it looks up or derives its expected values at run time. The PrivateNetwork fixture
 * moves the thread into an empty network namespace, where exact addresses can be expected. Error
 * lines on stderr are part of the behaviour under test and are captured around the calls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "networkInfo.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Gives back the standard output of a shell command. A failed popen and a command that prints
// nothing both yield an empty string and the exit status is dropped, so callers have to treat
// empty as failure.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    ::pclose(pipe);
    return output;
}

// IPv4 addresses that `ip` shows on interfaces other than lo.
std::set<std::string> hostAddresses() {
    std::set<std::string> found;
    std::istringstream lines(run("ip -4 -o addr show"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, name, family, address;
        fields >> index >> name >> family >> address;
        if (name != "lo" && family == "inet") found.insert(address.substr(0, address.find('/')));
    }
    return found;
}

const std::regex kMacFormat("^([0-9A-F]{2}:){5}[0-9A-F]{2}$");

TEST(NetworkInfoOnThisHost, GetipGivesAnAddressOfANonLoopbackInterface) {
    const std::set<std::string> addresses = hostAddresses();
    ASSERT_FALSE(addresses.empty()) << "this host shows no IPv4 address outside lo";

    CaptureStderr();
    const std::string ip = NetworkInfo::getip();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(addresses.count(ip), 1u) << ip;
}

TEST(NetworkInfoOnThisHost, InterfacesAreListedOnceEach) {
    const std::vector<std::string> names = NetworkInfo::getavailableinterfaces();
    EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
    // The set drops repeats, so equal sizes mean that no name came twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST(NetworkInfoOnThisHost, MacMatchesWhatTheKernelShows) {
    const std::string mac = NetworkInfo::getmac();
    EXPECT_TRUE(std::regex_match(mac, kMacFormat)) << mac;

    for (const std::string& name : NetworkInfo::getavailableinterfaces()) {
        std::ifstream sysfs("/sys/class/net/" + name + "/address");
        std::string shown;
        // Only six-byte hardware addresses; tunnels and the like show other lengths.
        if (!(sysfs >> shown) || shown.size() != 17) continue;
        // sysfs prints the digits a to f in lower case, while getmacaddress is expected to use
        // upper case.
        std::transform(shown.begin(), shown.end(), shown.begin(), ::toupper);
        EXPECT_EQ(NetworkInfo::getmacaddress(name), shown) << name;
    }
}

TEST(NetworkInfoOnThisHost, LoopbackIsQueriedWhenNamed) {
    EXPECT_EQ(NetworkInfo::getipaddress("lo"), "127.0.0.1");
    EXPECT_EQ(NetworkInfo::getmacaddress("lo"), "00:00:00:00:00:00");
}

// The two queries differ on purpose here: a missing interface is silent for the IP address but
// prints one ioctl line for the MAC.
TEST(NetworkInfoOnThisHost, MissingInterfaceGivesEmptyResults) {
    CaptureStderr();
    EXPECT_EQ(NetworkInfo::getipaddress("nosuchif0"), "");
    EXPECT_EQ(GetCapturedStderr(), "");

    CaptureStderr();
    EXPECT_EQ(NetworkInfo::getmacaddress("nosuchif0"), "");
    EXPECT_EQ(GetCapturedStderr(), "ioctl error for MAC on nosuchif0: No such device\n");
}

// Moves this test's thread into a network namespace of its own, where the test builds the
// interfaces it needs, and back again afterwards. Needs root, as CI has.
class PrivateNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        // Opened before unshare, because afterwards the same path would name the new namespace and
        // the way back would be lost. O_CLOEXEC keeps the descriptor out of the `ip` child
        // processes.
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "cannot make a network namespace here (needs root)";
        }
        inside_ = true;
    }
    // Runs after a skipped SetUp too, hence the separate checks on inside_ and original_. Without
    // setns, later tests in this process would stay in the private namespace.
    void TearDown() override {
        if (inside_) {
            ASSERT_EQ(::setns(original_, CLONE_NEWNET), 0);
        }
        if (original_ >= 0) ::close(original_);
    }
    // The child process inherits the namespace of the calling thread, so the host's interfaces
    // stay untouched. A failing command marks the test as failed, but ASSERT_EQ leaves just this
    // helper and the test body goes on.
    static void ip(const std::string& args) {
        ASSERT_EQ(std::system(("ip " + args + " >/dev/null 2>&1").c_str()), 0) << "ip " << args;
    }

private:
    int original_ = -1;
    bool inside_ = false;
};

TEST_F(PrivateNetwork, OnlyLoopbackMeansNoAddress) {
    CaptureStderr();
    EXPECT_EQ(NetworkInfo::getip(), "");
    EXPECT_EQ(NetworkInfo::getmac(), "");
    EXPECT_EQ(GetCapturedStderr(),
              "Error: Could not find a valid IP address on any interface.\n"
              "Error: Could not find a valid MAC address on any interface.\n");
}

// A veth pair: "p1" has no IPv4 address and is passed over silently; the other end has a
// 15-byte name, an address and a MAC whose bytes of 0x80 and above must not be sign-extended.
TEST_F(PrivateNetwork, AddressesOfBuiltInterfaces) {
    const std::string name = "abcdefghijklmno";
    ip("link add p1 type veth peer name " + name);
    ip("link set dev " + name + " address 02:ab:80:ff:05:c3");
    // No command brings the link up, so getip has to report the address of an interface that is
    // down.
    ip("addr add 198.51.100.7/32 dev " + name);

    CaptureStderr();
    EXPECT_EQ(NetworkInfo::getip(), "198.51.100.7");
    EXPECT_EQ(NetworkInfo::getipaddress("p1"), "");
    EXPECT_EQ(GetCapturedStderr(), "");

    EXPECT_EQ(NetworkInfo::getmacaddress(name), "02:AB:80:FF:05:C3");
    // Longer names are queried under their first 15 bytes.
    EXPECT_EQ(NetworkInfo::getipaddress(name + "XYZ"), "198.51.100.7");
    EXPECT_EQ(NetworkInfo::getmacaddress(name + "XYZ"), "02:AB:80:FF:05:C3");
    // Both ends of the pair have a MAC that getmac could pick, so just the form is checked.
    EXPECT_TRUE(std::regex_match(NetworkInfo::getmac(), kMacFormat));
}

}  // namespace
