#pragma once

// The development backend in-process with its demo data, its certificate
// trusted (for its DoH endpoint) and the client's backend address setting
// pointing at it: what the view tests and the screenshots run against (link
// backendsim_lib).

#include "backend_server.h"
#include "trusted_certificate.h"

namespace test {

class ViewBackend : public BackendServer {
public:
    ViewBackend()
    {
        state().seedDemo();
        start();
        qputenv("LUMORA_BACKEND_URL", baseUrl().toUtf8());
    }
    ~ViewBackend() override { qunsetenv("LUMORA_BACKEND_URL"); }

private:
    TrustedCertificate _trust{certificate()};
};

} // namespace test
