#pragma once

// Qt-free: the Windows binding cross-compiles with mingw-w64.

#include <map>
#include <string>

// Where the system proxy points while the client is connected.
namespace LocalProxy {
inline constexpr auto host = "127.0.0.1";
inline constexpr int port = 7890;
// Addresses that always go direct: local names, loopback and the private
// ranges. "<local>" means every name without a dot.
inline constexpr auto bypassList =
    "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;"
    "172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;"
    "172.31.*;<local>";
} // namespace LocalProxy

// A platform's proxy settings by name, each value in the platform's own text
// form (UTF-8), so that they can be recorded and later put back exactly.
using ProxySettings = std::map<std::string, std::string>;
