/*
 * Checks how WindowsServiceManager turns the answers of `sc` into results, errors and waiting,
 * without touching a real service. A test sets the fields of FakeServiceControl, hands it to a
 * manager together with a log callback and a shortened timing, and runs the returned task to its
 * end with test::waitFor. It then reads the recorded calls and the query count back from the fake.
 * The last test also uses LinuxServiceControl.
 */
#include "services/vpn/linux_service_control.h"
#include "services/vpn/windows_service_manager.h"
#include "wait_for.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

// Answers `sc` from a script and records every call.
class FakeServiceControl final : public ServiceControl {
public:
    const char* name() const override { return "fake"; }
    QCoro::Task<std::optional<int>> sc(QString verb) override
    {
        // Recorded before the runnable check, so a call that could not run is listed as well. An
        // empty result means `sc` did not run at all, which is different from a failing exit code.
        calls.append(verb);
        if (!runnable)
            co_return std::nullopt;
        if (verb == QLatin1String("query")) {
            ++queries;
            // The counter is raised before the comparison: with installedAfterQueries at 3,
            // queries one to three answer 1060 (not installed) and the fourth answers 0. With 0,
            // the first query already finds the service.
            co_return (installedAfterQueries >= 0 && queries > installedAfterQueries) ? 0 : 1060;
        }
        // Only verbs other than "query" get the scripted exit code.
        co_return exitCode;
    }
    bool available() const override { return isAvailable; }
    bool runElevated(const QString& path) override
    {
        calls.append(QStringLiteral("runas ") + path);
        return elevationGranted;
    }

    QStringList calls;
    bool runnable = true;
    int exitCode = 0;
    int queries = 0;
    int installedAfterQueries = -1; // -1: never
    bool elevationGranted = true;
    bool isAvailable = true;
};

WindowsServiceTiming shrunk()
{
    // 60 is the number of queries after which a wait gives up, as
    // refusedElevationGivesUpAfterTheWait expects; the 1 ms keeps that wait short.
    return {60, 1ms};
}

} // namespace

class WindowsServiceManagerTest : public QObject {
    Q_OBJECT

private slots:
    void queryExitCodeDecides();
    void startIsStopThenStart();
    void unrunnableScReachesTheCaller();
    void installWaitsForTheService();
    void refusedElevationGivesUpAfterTheWait();
    void unavailableOnLinux();
};

void WindowsServiceManagerTest::queryExitCodeDecides()
{
    FakeServiceControl control;
    WindowsServiceManager manager(
        control, [](const QString&) {}, shrunk());
    QVERIFY(!test::waitFor(manager.isInstalled()));
    control.installedAfterQueries = 0;
    QVERIFY(test::waitFor(manager.isInstalled()));
    // An `sc` that cannot run counts as "not installed" here, whereas stop and start throw.
    control.runnable = false;
    QVERIFY(!test::waitFor(manager.isInstalled()));
}

void WindowsServiceManagerTest::startIsStopThenStart()
{
    FakeServiceControl control;
    // The fake gives this code to "start" as well, so neither step may throw on a nonzero exit
    // code.
    control.exitCode = 1062; // not started: ignored
    WindowsServiceManager manager(
        control, [](const QString&) {}, shrunk());
    test::waitFor(manager.start());
    QCOMPARE(control.calls, (QStringList{"stop", "start"}));
}

void WindowsServiceManagerTest::unrunnableScReachesTheCaller()
{
    FakeServiceControl control;
    control.runnable = false;
    WindowsServiceManager manager(
        control, [](const QString&) {}, shrunk());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(manager.stop()));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(manager.start()));
}

void WindowsServiceManagerTest::installWaitsForTheService()
{
    FakeServiceControl control;
    control.installedAfterQueries = 3;
    WindowsServiceManager manager(
        control, [](const QString&) {}, shrunk());
    test::waitFor(manager.install(QStringLiteral("C:\\lumora\\tunwarden_install.exe")));
    // The elevated installer comes first, before any query.
    QCOMPARE(control.calls.first(), QStringLiteral("runas C:\\lumora\\tunwarden_install.exe"));
    QCOMPARE(control.queries, 4); // stops at the first answer that matches

    // Reset so that the count below covers uninstall alone.
    control.queries = 0;
    // With 1000 the first query answers 1060, which is what uninstall waits for, so one query is
    // enough.
    control.installedAfterQueries = 1000; // gone at once
    test::waitFor(manager.uninstall(QStringLiteral("C:\\lumora\\tunwarden_uninstall.exe")));
    QCOMPARE(control.queries, 1);
}

void WindowsServiceManagerTest::refusedElevationGivesUpAfterTheWait()
{
    FakeServiceControl control;
    control.elevationGranted = false;
    WindowsServiceManager manager(
        control, [](const QString&) {}, shrunk());
    test::waitFor(manager.install(QStringLiteral("tunwarden_install.exe")));
    // A refusal neither throws nor shortens the wait: install asks all 60 times and then returns
    // normally.
    QCOMPARE(control.queries, 60);
}

void WindowsServiceManagerTest::unavailableOnLinux()
{
    LinuxServiceControl platform;
    WindowsServiceManager onLinux(
        platform, [](const QString&) {}, shrunk());
    QVERIFY(!test::waitFor(onLinux.isInstalled()));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::waitFor(onLinux.stop()));

    // Without the service, install and uninstall only say so: no prompt, no wait.
    FakeServiceControl control;
    control.isAvailable = false;
    // The callback holds a reference to this list, so it is declared before the manager and
    // outlives it.
    QStringList lines;
    WindowsServiceManager manager(
        control, [&lines](const QString& line) { lines.append(line); }, shrunk());
    test::waitFor(manager.install(QStringLiteral("tunwarden_install.exe")));
    test::waitFor(manager.uninstall(QStringLiteral("tunwarden_uninstall.exe")));
    // Both `sc` verbs and elevation prompts land in calls, so an empty list rules out both.
    QVERIFY(control.calls.isEmpty());
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith(QStringLiteral("install: ")));
    QVERIFY(lines[1].startsWith(QStringLiteral("uninstall: ")));
}

QTEST_GUILESS_MAIN(WindowsServiceManagerTest)
#include "windows_service_manager_test.moc"
