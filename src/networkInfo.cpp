#include "networkInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

// Owns the datagram socket of one query, so every return path closes it.
class QuerySocket {
public:
    QuerySocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        if (fd_ < 0) {
            std::cerr << "Error creating socket: " << std::strerror(errno) << std::endl;
        }
    }
    ~QuerySocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    QuerySocket(const QuerySocket&) = delete;
    QuerySocket& operator=(const QuerySocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The kernel's name field holds IFNAMSIZ bytes: longer names are cut to their first 15 bytes.
ifreq requestFor(const std::string& interfaceName) {
    ifreq request{};
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    request.ifr_name[IFNAMSIZ - 1] = '\0';
    return request;
}

template <typename Query>
std::string firstFound(Query query, const char* notFoundLine) {
    for (const std::string& name : NetworkInfo::getavailableinterfaces()) {
        if (name == "lo") {
            continue;
        }
        std::string found = query(name);
        if (!found.empty()) {
            return found;
        }
    }
    std::cerr << notFoundLine << std::endl;
    return "";
}

}  // namespace

std::string NetworkInfo::getmac() {
    return firstFound(&NetworkInfo::getmacaddress,
                      "Error: Could not find a valid MAC address on any interface.");
}

std::string NetworkInfo::getip() {
    return firstFound(&NetworkInfo::getipaddress,
                      "Error: Could not find a valid IP address on any interface.");
}

std::string NetworkInfo::getipaddress(const std::string& interfaceName) {
    QuerySocket sock;
    if (!sock.ok()) {
        return "";
    }
    ifreq request = requestFor(interfaceName);
    if (::ioctl(sock.fd(), SIOCGIFADDR, &request) < 0) {
        return "";
    }
    sockaddr_in address{};
    std::memcpy(&address, &request.ifr_addr, sizeof(address));
    return ::inet_ntoa(address.sin_addr);
}

std::string NetworkInfo::getmacaddress(const std::string& interfaceName) {
    QuerySocket sock;
    if (!sock.ok()) {
        return "";
    }
    ifreq request = requestFor(interfaceName);
    if (::ioctl(sock.fd(), SIOCGIFHWADDR, &request) < 0) {
        std::cerr << "ioctl error for MAC on " << interfaceName << ": " << std::strerror(errno)
                  << std::endl;
        return "";
    }
    std::ostringstream text;
    text << std::hex << std::setfill('0');
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            text << ':';
        }
        // Through unsigned char first: bytes of 0x80 and above must not be sign-extended.
        text << std::setw(2)
             << static_cast<unsigned>(static_cast<unsigned char>(request.ifr_hwaddr.sa_data[i]));
    }
    std::string mac = text.str();
    std::transform(mac.begin(), mac.end(), mac.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return mac;
}

std::vector<std::string> NetworkInfo::getavailableinterfaces() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == -1) {
        std::perror("getifaddrs");
        return names;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        std::string name = entry->ifa_name;
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    ::freeifaddrs(list);
    return names;
}
