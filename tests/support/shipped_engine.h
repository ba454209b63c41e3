#pragma once

#include "recording_system_proxy.h"
#include "services/vpn/desktop_vpn_service.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>

class VpnService;

namespace test {

// The engine as shipped, with the core stand-in behind it and a recording
// system proxy, in the views' place while it lives. The views must go
// before it does.
class ShippedEngine {
public:
    // `mixedPort` is where the core takes traffic (the backend's node
    // configuration names it); the controller gets another free port, not
    // the product's, which other suites' cores may hold.
    ShippedEngine(quint16 mixedPort, VpnService* restored);
    ~ShippedEngine();

    DesktopVpnService& engine() { return *_engine; }
    const RecordingSystemProxy& systemProxy() const { return *_systemProxy; }

private:
    QTemporaryDir _folder;
    RecordingSystemProxy* _systemProxy = nullptr;
    std::unique_ptr<DesktopVpnService> _engine;
    VpnService* _restored;
};

// Sends 300 KB through the core's mixed port to a local sink until `shown`
// holds (a session's first traffic reading sets its baseline: bytes sent
// before it count for nothing, so the sending is repeated). False if it
// never did.
bool sendThroughCore(quint16 mixedPort, const std::function<bool()>& shown);

} // namespace test
