#pragma once

class DesktopVpnService;

// The one engine of the process, created on first use with the platform's
// system proxy and process job.
class VpnServiceAdapter {
public:
    static DesktopVpnService& instance();
    // Destroys the engine (its core is killed if still running); the next
    // instance() makes a new one. For the owner's shutdown.
    static void destroy();
};
