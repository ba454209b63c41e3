#pragma once

class DesktopVpnService;
class VpnService;

// The one engine of the process, created on first use with the platform's
// system proxy and process job.
class VpnServiceAdapter {
public:
    static DesktopVpnService& instance();
    // The engine if one was made, else null; makes none.
    static DesktopVpnService* existing();
    // Destroys the engine (its core is killed if still running); the next
    // instance() makes a new one. For the owner's shutdown.
    static void destroy();

    // What the controllers drive: the engine, or the stand-in set here (for
    // view tests and screenshots; null puts the engine back).
    static VpnService& service();
    static void setStandIn(VpnService* standIn);
};
