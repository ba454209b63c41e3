#pragma once

#include <QString>

// Where the client keeps its files. The per-user folder is
// %LOCALAPPDATA%\lumora (else %APPDATA%\lumora); where neither variable is
// set (Linux), the platform's data folder + "/lumora".
class AppFolders {
public:
    static QString userBase();
    // userBase() + "/lumora"
    static QString userData();
    // The folder of the running host executable, which holds the bundled
    // core and its rule databases.
    static QString programDir();
    // Where the TUN service finds the core's files and configuration: the
    // LUMORA_SERVICE_DIR setting (C:\ProgramData\lumora on Windows), else
    // userData() + "/service".
    static QString serviceDir();
};
