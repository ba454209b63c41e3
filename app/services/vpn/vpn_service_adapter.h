#pragma once

class DesktopVpnService;

// The one engine of the process, created on first use with the platform's
// system proxy and process job.
class VpnServiceAdapter {
public:
    static DesktopVpnService& instance();
};
