/*
 * Checks a registry that holds one instance per type and runs the onInit and onClose hooks of
 * types that have them. WithHooks logs its hooks to the shared events list, which shows both that
 * they ran and in what order. Both tests use the same static registry, so each clears the list
 * first and removes what it put.
 */
#include "helpers/locator.h"

#include <QStringList>
#include <QTest>

namespace {

QStringList events;

struct WithHooks {
    QString name;
    void onInit() { events.append(name + QStringLiteral(" init")); }
    void onClose() { events.append(name + QStringLiteral(" close")); }
};

struct Plain {
    int value = 0;
};

} // namespace

class LocatorTest : public QObject {
    Q_OBJECT

private slots:
    void putFindRemove();
    void replacingClosesTheOldInstance();
};

void LocatorTest::putFindRemove()
{
    events.clear();
    QVERIFY(!Locator::isRegistered<WithHooks>());
    QCOMPARE(Locator::find<WithHooks>(), nullptr);
    WithHooks& registered =
        Locator::put(std::make_unique<WithHooks>(WithHooks{QStringLiteral("a")}));
    QCOMPARE(events, QStringList{"a init"});
    QCOMPARE(Locator::find<WithHooks>(), &registered);
    Locator::put(std::make_unique<Plain>(Plain{7})); // no hooks needed
    QCOMPARE(Locator::find<Plain>()->value, 7);

    Locator::remove<WithHooks>();
    QCOMPARE(events, (QStringList{"a init", "a close"}));
    QVERIFY(!Locator::isRegistered<WithHooks>());
    Locator::remove<WithHooks>(); // nothing left to remove
    QCOMPARE(events.size(), 2);
    Locator::remove<Plain>();
}

void LocatorTest::replacingClosesTheOldInstance()
{
    events.clear();
    Locator::put(std::make_unique<WithHooks>(WithHooks{QStringLiteral("old")}));
    // Putting a type that is already registered closes the old instance before the new one is
    // initialised, so their hooks do not overlap.
    Locator::put(std::make_unique<WithHooks>(WithHooks{QStringLiteral("new")}));
    QCOMPARE(events, (QStringList{"old init", "old close", "new init"}));
    QCOMPARE(Locator::find<WithHooks>()->name, QStringLiteral("new"));
    Locator::remove<WithHooks>();
}

QTEST_GUILESS_MAIN(LocatorTest)
#include "locator_test.moc"
