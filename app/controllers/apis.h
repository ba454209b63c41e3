#pragma once

#include "models/clash_proxy.h"

#include <QObject>

#include <memory>
#include <vector>

// The account and session calls of the backend, and the shared controller
// whose listeners learn when the node list of the configuration in use has
// changed. One shared instance lives in the locator; others are made for a
// single call.
class APIs : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
public:
    explicit APIs(QObject* parent = nullptr);

    bool loading() const { return _loading; }

    // Keeps no list: the listeners read the nodes from the configuration.
    void syncVpnListFromClash(const std::vector<std::shared_ptr<ClashProxy>>& nodes);

signals:
    void changed();
    void vpnListChanged(const std::vector<std::shared_ptr<ClashProxy>>& nodes);

private:
    bool _loading = false;
};
