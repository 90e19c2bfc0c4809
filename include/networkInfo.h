// The host's own IPv4 and hardware addresses, asked of the operating system each time. Failures
// come back as an empty string or list, with a diagnostic on standard error; no state is kept.
#pragma once

#include <string>
#include <vector>

class NetworkInfo {
public:
    static std::string getmac();
    static std::string getip();
    static std::string getipaddress(const std::string& interfaceName);
    static std::string getmacaddress(const std::string& interfaceName);
    static std::vector<std::string> getavailableinterfaces();
};
