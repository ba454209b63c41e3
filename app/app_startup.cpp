#include "app_startup.h"

#include "helpers/config.h"
#include "helpers/pref.h"
#include "helpers/store/store_error.h"

#include <cstdio>

bool AppStartup::openPreferences(const QString& folder)
{
    try {
        if (folder.isEmpty())
            Pref::initializeStore();
        else
            Pref::initializeStore(folder);
        return true;
    } catch (const StoreError& e) {
        std::fprintf(stderr, "Lumora cannot start. %s\n", e.what());
        std::fflush(stderr);
        return false;
    }
}

bool AppStartup::checkSettings()
{
    const QStringList problems = Config::problems();
    for (const QString& problem : problems)
        std::fprintf(stderr, "Lumora cannot start: %s\n", qPrintable(problem));
    std::fflush(stderr);
    return problems.isEmpty();
}
