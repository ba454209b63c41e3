#pragma once

// Qt-free: the Windows implementation cross-compiles with mingw-w64.

// Points the user's system proxy setting at the local core (127.0.0.1:7890)
// and back to direct access. One implementation per platform, chosen in
// platform_factory; tests use a recording fake.
class SystemProxy {
public:
    static constexpr auto host = "127.0.0.1";
    static constexpr int port = 7890;
    // Addresses that always go direct: local names, loopback and the private
    // ranges. "<local>" means every name without a dot.
    static constexpr auto bypassList =
        "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;"
        "172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;"
        "172.31.*;<local>";

    virtual ~SystemProxy() = default;

    // The mechanism, for log lines ("WinINET", "GNOME").
    virtual const char* name() const = 0;

    // Both are synchronous. Only a platform binding that cannot be loaded
    // throws (std::runtime_error); a setting that does not take is not seen.
    virtual void enable() = 0;
    virtual void disable() = 0;
};
