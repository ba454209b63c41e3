#pragma once

#include <QString>

// The steps of the client's entry sequence that run before any window exists
// and can stop the start.
class AppStartup {
public:
    // Opens the preferences store, in `folder` or, when empty, the documents
    // folder. When it cannot be opened (most often because another program
    // holds it) the result is false, and with `report` the reason goes to
    // stderr: the caller ends the process with a non-zero code.
    static bool openPreferences(const QString& folder = {}, bool report = true);
    // The settings (Config) are well formed; otherwise each problem goes to
    // stderr and the result is false.
    static bool checkSettings();
    // Adds the certificates of the PEM file named by LUMORA_EXTRA_CA_FILE, when
    // set, to the TLS trust of every connection: the development backend's
    // self-signed one, which its DNS-over-HTTPS answers come with. A file
    // that cannot be read or holds no certificate stops the start.
    static bool trustExtraCertificates();
};
