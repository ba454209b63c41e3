#pragma once

// An in-process development backend with the demo data, and the client's
// preferences in a fresh folder holding the gold demo user's token (not the
// account record), the backend address setting pointing at it, with the
// backend's certificate trusted for its DoH endpoint. For tests of the node
// calls (link backendsim_lib).

#include "backend_server.h"
#include "helpers/pref.h"
#include "trusted_certificate.h"

#include <QTemporaryDir>

#include <memory>

class SignedInBackend {
public:
    SignedInBackend()
    {
        Pref::initializeStore(_preferences.path());
        _server.state().seedDemo();
        _server.start();
        Pref::setToken(_server.state().signIn(gold()));
        // The account and session calls read the address from the setting.
        qputenv("LUMORA_BACKEND_URL", _server.baseUrl().toUtf8());
    }
    ~SignedInBackend()
    {
        qunsetenv("LUMORA_BACKEND_URL");
        Pref::closeStore();
    }

    bool isListening() const { return _server.port() != 0; }
    BackendServer& server() { return _server; }
    SimUser& gold() { return *_server.state().userByPhone(QStringLiteral("13800000001")); }

private:
    QTemporaryDir _preferences;
    BackendServer _server;
    test::TrustedCertificate _trust{_server.certificate()};
};
