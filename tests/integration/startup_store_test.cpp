/*
 * Checks that a store folder belongs to one process at a time, and that a start which cannot open
 * its store ends with exit code 1 and a readable reason on standard error. Each test gets a fresh
 * temporary folder. The competing or failing process is the STARTUP_PROBE program, while the
 * test's own process opens the store through Pref. That store outlives a single test method, so
 * cleanup() closes it before the next test opens another folder.
 */
#include "helpers/pref.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Outcome {
    // Stays -1 when the probe did not finish in time, so a comparison with 0 or 1 fails.
    int exitCode = -1;
    QString stdErr;
};

// Runs the probe to its end; a probe that would hang fails the wait.
Outcome runProbe(const QString& folder)
{
    QProcess probe;
    probe.start(QStringLiteral(STARTUP_PROBE), {folder});
    // A probe that did open the store holds it until its input ends; closing the channel lets it
    // exit.
    probe.closeWriteChannel();
    if (!probe.waitForFinished(30'000)) {
        probe.kill();
        probe.waitForFinished();
        return {};
    }
    return {probe.exitCode(), QString::fromLocal8Bit(probe.readAllStandardError())};
}

} // namespace

class StartupStoreTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void secondCopyStopsWithAClearMessage();
    void storeHeldByAnotherProcessIsRefusedUntilReleased();
    void unusableFolderStopsTheStart();
    void malformedSettingsStopTheStart();

private:
    std::unique_ptr<QTemporaryDir> _dir;
};

void StartupStoreTest::init()
{
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
}

void StartupStoreTest::cleanup()
{
    Pref::closeStore();
}

void StartupStoreTest::secondCopyStopsWithAClearMessage()
{
    Pref::initializeStore(_dir->path());
    Pref::setToken(QStringLiteral("first copy"));

    const Outcome second = runProbe(_dir->path());
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.stdErr.contains(QDir::cleanPath(_dir->path())), qPrintable(second.stdErr));
    QVERIFY2(second.stdErr.contains(QStringLiteral("data.lock is locked by another running copy")),
             qPrintable(second.stdErr));

    // The refused probe must not have disturbed the store this process still holds.
    QVERIFY(Pref::setToken(QStringLiteral("still writable")));
    QCOMPARE(Pref::token(), QStringLiteral("still writable"));
}

void StartupStoreTest::storeHeldByAnotherProcessIsRefusedUntilReleased()
{
    QProcess holder;
    holder.start(QStringLiteral(STARTUP_PROBE), {_dir->path()});
    QVERIFY(holder.waitForReadyRead(30'000));
    // Printed once the probe has the store, so the refusals below cannot race with its opening.
    QCOMPARE(holder.readLine().trimmed(), QByteArray("opened"));

    QVERIFY_THROWS_EXCEPTION(std::exception, Pref::initializeStore(_dir->path()));
    QCOMPARE(runProbe(_dir->path()).exitCode, 1);

    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(30'000));
    QCOMPARE(holder.exitCode(), 0);

    Pref::initializeStore(_dir->path());
    QVERIFY(Pref::isOpen());
}

void StartupStoreTest::unusableFolderStopsTheStart()
{
    const QString notAFolder = _dir->filePath(QStringLiteral("file"));
    QFile file(notAFolder);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const Outcome outcome = runProbe(notAFolder);
    QCOMPARE(outcome.exitCode, 1);
    QVERIFY2(outcome.stdErr.contains(QStringLiteral("the folder cannot be created")),
             qPrintable(outcome.stdErr));
}

void StartupStoreTest::malformedSettingsStopTheStart()
{
    // The probe inherits the environment of this process.
    qputenv("LUMORA_CONFIG_KEY", "not-a-key-but-maybe-a-secret");
    const Outcome outcome = runProbe(_dir->path());
    // Unset before the checks: a failing QCOMPARE returns at once and would leave the variable to
    // later tests.
    qunsetenv("LUMORA_CONFIG_KEY");
    QCOMPARE(outcome.exitCode, 1);
    QVERIFY2(
        outcome.stdErr.contains(QStringLiteral("LUMORA_CONFIG_KEY is not 64 hexadecimal digits")),
        qPrintable(outcome.stdErr));
    // The message names the variable but must not repeat its value.
    QVERIFY(!outcome.stdErr.contains(QStringLiteral("not-a-key-but-maybe-a-secret")));
}

QTEST_GUILESS_MAIN(StartupStoreTest)
#include "startup_store_test.moc"
