/*
 * Start-up checks that turn a failure into a false result and leave it to the caller to end the
 * process. They don't call each other; what they leave behind is the opened preferences store and
 * the process-wide default TLS configuration.
 */
#include "app_startup.h"

#include "helpers/config.h"
#include "helpers/pref.h"
#include "helpers/store/store_error.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdio>

bool AppStartup::openPreferences(const QString& folder, bool report)
{
    // Only a StoreError becomes a false result; an exception of another type passes through to the
    // caller.
    try {
        if (folder.isEmpty())
            Pref::initializeStore();
        else
            Pref::initializeStore(folder);
        return true;
    } catch (const StoreError& e) {
        if (report) {
            std::fprintf(stderr, "Lumora cannot start. %s\n", e.what());
            std::fflush(stderr);
        }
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

bool AppStartup::trustExtraCertificates()
{
    const QString path = qEnvironmentVariable("LUMORA_EXTRA_CA_FILE");
    if (path.isEmpty())
        return true;
    QFile file(path);
    // The size is looked at only once the file is open. A file of 1 << 20 = 1048576 bytes or more
    // is not read and ends like one without certificates.
    const QList<QSslCertificate> certificates =
        file.open(QIODevice::ReadOnly) && file.size() < (1 << 20)
            ? QSslCertificate::fromData(file.readAll(), QSsl::Pem)
            : QList<QSslCertificate>();
    if (certificates.isEmpty()) {
        std::fprintf(stderr, "Lumora cannot start: LUMORA_EXTRA_CA_FILE holds no certificate\n");
        std::fflush(stderr);
        return false;
    }
    // Starting from the current default keeps the authorities already in it. New connections take
    // up the changed default, so this has to run before the first one is made.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(trusting);
    return true;
}
