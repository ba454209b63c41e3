// Runs the start-up steps that check the settings and open the preferences store, as a separate
// process. Usage: startup_probe <folder>. On success prints "opened", holds
// the store until its standard input closes and exits 0; on failure exits
// with the code start-up uses.

#include "app_startup.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    if (!AppStartup::checkSettings() ||
        !AppStartup::openPreferences(QString::fromLocal8Bit(argv[1])))
        return EXIT_FAILURE;
    std::puts("opened");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return EXIT_SUCCESS;
}
