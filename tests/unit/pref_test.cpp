/*
 * Exercises Pref against real store files in temporary folders. Qt Test calls init before each
 * test slot and cleanup after it, so each test starts with an empty store. Tests write through
 * Pref's setters or plant raw values with putRaw, then check Pref's getters or, through
 * storedValue, what reached the file. Both helpers close Pref, use a Box directly and reopen Pref,
 * because a store that is already open cannot be opened a second time.
 */
#include "helpers/pref.h"
#include "helpers/secret_protection.h"
#include "helpers/store/box.h"
#include "helpers/store/store_error.h"
#include "models/invalid_record.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

class PrefTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstRunGivesTheDefaults();
    void everySetterWritesItsKeyToTheFile();
    void nullsAreStoredAsNull();
    void clearAuthDataResetsEveryKey();
    void languageIsReadFromTheStore();
    void aSecondCopyCannotOpenTheStore();
    void storeLivesInTheDocumentsFolder();
    void misuseIsReported();
    void secretsAreKeptAsThePlatformKeepsThem();

private:
    // Opens the store as a raw box (Pref closed) to see what reached the file.
    std::optional<StoreValue> storedValue(const QString& key);
    // Writes past Pref's setters, to plant what they would not write: a secret in the clear,
    // broken JSON, a number under a text key.
    void putRaw(const QString& key, const StoreValue& value);

    std::unique_ptr<QTemporaryDir> _dir;
};

// Assigning the pointer also deletes the previous test's folder, whose store cleanup has closed by
// then.
void PrefTest::init()
{
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
    Pref::initializeStore(_dir->path());
}

void PrefTest::cleanup()
{
    Pref::closeStore();
}

std::optional<StoreValue> PrefTest::storedValue(const QString& key)
{
    Pref::closeStore();
    // The box is a temporary, gone at the end of this statement; it must be, or Pref could not
    // open the store on the next line.
    const auto value = Box::open(_dir->path(), QStringLiteral("data"))->get(key);
    Pref::initializeStore(_dir->path());
    return value;
}

void PrefTest::putRaw(const QString& key, const StoreValue& value)
{
    Pref::closeStore();
    Box::open(_dir->path(), QStringLiteral("data"))->put(key, value);
    // This reopening matters to callers: it is when Pref seals a secret it finds in the clear.
    Pref::initializeStore(_dir->path());
}

namespace {

// Stands in for the platform's protection: reverses the bytes; a value it
// cannot protect ("refuse") or undo (sealed text starting "bad").
class ReversingProtection final : public SecretProtection {
public:
    // Becomes the prefix of the stored text, "test:", ahead of the Base64 of the sealed bytes.
    std::string scheme() const override { return "test"; }
    std::optional<std::string> protect(const std::string& plain) const override
    {
        if (plain == "refuse")
            return std::nullopt;
        return std::string(plain.rbegin(), plain.rend());
    }
    std::optional<std::string> unprotect(const std::string& sealed) const override
    {
        // Looks at the sealed bytes before reversing them: "bad-blob" is refused, "321-kot" comes
        // back as "tok-123".
        if (sealed.rfind("bad", 0) == 0)
            return std::nullopt;
        return std::string(sealed.rbegin(), sealed.rend());
    }
};

// The text expected in the file for bytes that are already reversed; it does not reverse them
// itself. "321-kot" gives "test:MzIxLWtvdA==".
QString sealed(const QByteArray& raw)
{
    return QStringLiteral("test:") + QString::fromLatin1(raw.toBase64());
}

} // namespace

void PrefTest::secretsAreKeptAsThePlatformKeepsThem()
{
    // Static, so the object still exists if Pref refers to it after this function has returned.
    static const ReversingProtection protection;
    Pref::setProtection(protection);
    // A guard, because a failed QVERIFY or QCOMPARE returns from the function at once; a slot run
    // afterwards would otherwise still use the reversing protection.
    const auto platform = qScopeGuard([] { Pref::setProtection(SecretProtection::platform()); });

    UserModel user;
    user.id = QStringLiteral("42");
    user.email = QStringLiteral("someone@example.com");
    Vpn vpn;
    vpn.id = QStringLiteral("vless://uuid-secret@n1.example.com:443");
    QVERIFY(Pref::setToken(QStringLiteral("tok-123")));
    QVERIFY(Pref::setUserModel(user));
    QVERIFY(Pref::setVpn(vpn));
    QCOMPARE(storedValue(QStringLiteral("token")), StoreValue(sealed("321-kot")));
    for (const char* key : {"userData", "vpn"}) {
        const QString raw = std::get<QString>(*storedValue(QString::fromLatin1(key)));
        QVERIFY2(raw.startsWith(QStringLiteral("test:")), key);
    }
    // storedValue has reopened the store since the setters ran, so these getters must unseal what
    // the file holds.
    QCOMPARE(Pref::token(), QStringLiteral("tok-123"));
    QCOMPARE(Pref::userModel(), user);
    QCOMPARE(Pref::vpn(), vpn);

    // A store of an earlier version, in the clear: read, and protected as
    // the store opens. Other keys stay as they were.
    putRaw(QStringLiteral("token"), QStringLiteral("old-token"));
    // No setter has run since putRaw: the reopening alone replaced "old-token" with its sealed
    // form, the reversed "nekot-dlo".
    QCOMPARE(storedValue(QStringLiteral("token")), StoreValue(sealed("nekot-dlo")));
    QCOMPARE(Pref::token(), QStringLiteral("old-token"));
    QVERIFY(Pref::setTotalDataUsage(7));
    // The counter is kept as a plain number, with no scheme prefix.
    QCOMPARE(storedValue(QStringLiteral("totalDataUsage")), StoreValue(qint64(7)));

    // Sealed elsewhere (another user or machine): as if never stored.
    QTest::ignoreMessage(QtWarningMsg, "could not unprotect userData");
    // The prefix and Base64 are well formed, so it is unprotect that refuses the value.
    // ignoreMessage covers one warning and fails the test if none comes.
    putRaw(QStringLiteral("userData"), sealed("bad-blob"));
    QVERIFY(!Pref::isLoggedIn());

    // What cannot be protected is not kept in the clear instead.
    QTest::ignoreMessage(QtWarningMsg, "could not protect token");
    // The setter returns false and the token stored before stays in place.
    QVERIFY(!Pref::setToken(QStringLiteral("refuse")));
    QCOMPARE(Pref::token(), QStringLiteral("old-token"));
}

void PrefTest::firstRunGivesTheDefaults()
{
    QCOMPARE(Pref::token(), QString());
    QVERIFY(!Pref::isLoggedIn());
    QCOMPARE(Pref::userModel(), UserModel{});
    // The default id is the text "null", so a test for an empty id would not recognise a missing
    // user.
    QCOMPARE(Pref::userModel().id, QStringLiteral("null"));
    QCOMPARE(Pref::vpn(), Vpn{});
    QCOMPARE(Pref::isPremium(), false);
    QCOMPARE(Pref::totalDataUsage(), qint64(0));
    QCOMPARE(Pref::totalConnectionTime(), qint64(0));
    QCOMPARE(Pref::sessionId(), std::nullopt);
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
}

void PrefTest::everySetterWritesItsKeyToTheFile()
{
    UserModel user;
    user.id = QStringLiteral("42");
    user.email = QStringLiteral("someone@example.com");
    user.dataUse = 2048;
    Vpn vpn;
    vpn.id = QStringLiteral("clash_n1.example.com_443");
    vpn.ping = 87;
    SettingsModel settings = SettingsModel::fromJson({{"linkedin", "li"}}, "http://b");

    QVERIFY(Pref::setUserModel(user));
    QVERIFY(Pref::setToken(QStringLiteral("tok")));
    QVERIFY(Pref::setIsPremium(true));
    QVERIFY(Pref::setSubscriptionType(QStringLiteral("gold")));
    // Above 4,294,967,295, so a value cut to 32 bits anywhere on the way would not compare equal.
    QVERIFY(Pref::setTotalDataUsage(5'000'000'000));
    QVERIFY(Pref::setTotalConnectionTime(3600));
    QVERIFY(Pref::setSessionId(77));
    QVERIFY(Pref::setVpn(vpn));
    QVERIFY(Pref::setIsVpnConnected(true));
    QVERIFY(Pref::setActiveConfigId(12));
    QVERIFY(Pref::setSelectedNodeName(QStringLiteral("🇯🇵 东京 01")));
    QVERIFY(Pref::setConnectionStartTime(1'700'000'000'000));
    QVERIFY(Pref::setSessionStartUpload(10));
    QVERIFY(Pref::setSessionStartDownload(20));
    QVERIFY(Pref::setSettingsModel(settings));

    // Getters, then the raw file after a restart: nothing lived only in memory.
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(Pref::userModel(), user);
        QVERIFY(Pref::isLoggedIn());
        QCOMPARE(Pref::token(), QStringLiteral("tok"));
        QCOMPARE(Pref::isPremium(), true);
        QCOMPARE(Pref::totalDataUsage(), qint64(5'000'000'000));
        QCOMPARE(Pref::totalConnectionTime(), qint64(3600));
        QCOMPARE(Pref::sessionId(), std::optional<qint64>(77));
        QCOMPARE(Pref::vpn(), vpn);
        // The first pass reads right after the setters, the second after this reopening.
        Pref::closeStore();
        Pref::initializeStore(_dir->path());
    }

    // Secrets are expected in the clear here: the test leaves the platform's own protection in
    // place, so it passes only where that stores them unchanged.
    const struct {
        const char* key;
        StoreValue value;
    } stored[] = {
        {"token", QStringLiteral("tok")},
        {"isPremium", true},
        {"subscriptionType", QStringLiteral("gold")},
        {"totalDataUsage", qint64(5'000'000'000)},
        {"totalConnectionTime", qint64(3600)},
        {"sessionId", qint64(77)},
        {"isVpnConnected", true},
        {"activeConfigId", qint64(12)},
        {"selectedNodeName", QStringLiteral("🇯🇵 东京 01")},
        {"connectionStartTime", qint64(1'700'000'000'000)},
        {"sessionStartUpload", qint64(10)},
        {"sessionStartDownload", qint64(20)},
        {"userData", QString::fromStdString(user.toJson().dump())},
        {"vpn", QString::fromStdString(vpn.toJson().dump())},
        {"settingsModel", QString::fromStdString(settings.toJson().dump())},
    };
    // An absent key gives an empty optional, unequal to any value, so a setter writing under
    // another name fails here with the key shown.
    for (const auto& [key, value] : stored)
        QVERIFY2(storedValue(QString::fromLatin1(key)) == value, key);
}

void PrefTest::nullsAreStoredAsNull()
{
    // Real values go in first, so that the nulls below have something to overwrite.
    Pref::setSessionId(5);
    Pref::setActiveConfigId(6);
    Pref::setSelectedNodeName(QStringLiteral("n"));
    Pref::setConnectionStartTime(7);

    Pref::setSessionId(std::nullopt);
    Pref::setActiveConfigId(std::nullopt);
    Pref::setSelectedNodeName(std::nullopt);
    Pref::setConnectionStartTime(std::nullopt);

    QCOMPARE(Pref::sessionId(), std::nullopt);
    // The key must be present and hold null; a removed key would give an empty optional and fail.
    for (const char* key :
         {"sessionId", "activeConfigId", "selectedNodeName", "connectionStartTime"})
        QVERIFY2(storedValue(QString::fromLatin1(key)) == StoreValue(nullptr), key);
}

void PrefTest::clearAuthDataResetsEveryKey()
{
    putRaw(QStringLiteral("lan"), QStringLiteral("en"));
    UserModel user;
    user.email = QStringLiteral("a@b.c");
    Pref::setUserModel(user);
    Pref::setToken(QStringLiteral("tok"));
    Pref::setIsPremium(true);
    Pref::setTotalDataUsage(99);
    Pref::setTotalConnectionTime(98);
    Pref::setSessionId(97);
    Vpn vpn;
    vpn.city = QStringLiteral("12ms");
    Pref::setVpn(vpn);
    QCOMPARE(Pref::lan(), QStringLiteral("en"));

    Pref::clearAuthData();

    QVERIFY(!Pref::isLoggedIn());
    QCOMPARE(Pref::token(), QString());
    QCOMPARE(Pref::isPremium(), false);
    QCOMPARE(Pref::totalDataUsage(), qint64(0));
    QCOMPARE(Pref::totalConnectionTime(), qint64(0));
    QCOMPARE(Pref::sessionId(), std::nullopt);
    QCOMPARE(Pref::vpn(), Vpn{});
    QCOMPARE(Pref::lan(), QStringLiteral("zh"));
    // The file itself is empty: the defaults above come from absent keys, not from defaults
    // written out.
    QCOMPARE(QFileInfo(_dir->filePath(QStringLiteral("data.store"))).size(), qint64(0));
}

void PrefTest::languageIsReadFromTheStore()
{
    putRaw(QStringLiteral("lan"), QStringLiteral("en"));
    QCOMPARE(Pref::lan(), QStringLiteral("en"));
}

void PrefTest::aSecondCopyCannotOpenTheStore()
{
    Pref::setToken(QStringLiteral("first"));
    QVERIFY_THROWS_EXCEPTION(StoreError, Box::open(_dir->path(), QStringLiteral("data")));
    // The refused second opening must not have cost Pref its own hold on the store.
    QVERIFY(Pref::setToken(QStringLiteral("still works")));
    QCOMPARE(Pref::token(), QStringLiteral("still works"));
}

void PrefTest::storeLivesInTheDocumentsFolder()
{
    Pref::closeStore();
    const QByteArray home = qgetenv("HOME");
    // Null when the variable is unset, which the restoring code tells apart from set but empty.
    const QByteArray xdgConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", _dir->path().toUtf8());
    // On Linux, Qt looks for a user's own Documents location in user-dirs.dirs under this folder;
    // a folder without that file leaves the default, Documents under HOME.
    qputenv("XDG_CONFIG_HOME", _dir->filePath(QStringLiteral("config")).toUtf8());

    Pref::initializeStore();
    Pref::setToken(QStringLiteral("in documents"));
    const QString documents = Pref::folder();
    Pref::closeStore();

    // Restored before the first check, since a failed one returns and would leave the changed
    // environment to later tests.
    qputenv("HOME", home);
    if (xdgConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", xdgConfig);

    QCOMPARE(documents, _dir->filePath(QStringLiteral("Documents")));
    QVERIFY(QFileInfo::exists(documents + QStringLiteral("/data.store")));
    QVERIFY(QFileInfo::exists(documents + QStringLiteral("/data.lock")));
    Pref::initializeStore(_dir->path()); // for cleanup()
}

void PrefTest::misuseIsReported()
{
    // A record that is not JSON, or of the wrong shape, is the caller's to handle.
    putRaw(QStringLiteral("userData"), QStringLiteral("{not json"));
    // Opening the store does not parse records, so putRaw succeeds and the getter is what throws.
    QVERIFY_THROWS_EXCEPTION(InvalidRecord, Pref::userModel());
    // Valid JSON, but an array where the record needs an object.
    putRaw(QStringLiteral("vpn"), QStringLiteral("[1,2]"));
    QVERIFY_THROWS_EXCEPTION(InvalidRecord, Pref::vpn());

    // A value of another kind than the key's is a programming error.
    putRaw(QStringLiteral("token"), qint64(5));
    QVERIFY_THROWS_EXCEPTION(std::logic_error, Pref::token());

    // cleanup closes once more after this test, so closeStore has to accept a store that is
    // already closed.
    Pref::closeStore();
    QVERIFY_THROWS_EXCEPTION(std::logic_error, Pref::token());
    QVERIFY_THROWS_EXCEPTION(std::logic_error, Pref::setToken(QStringLiteral("x")));
}

// Makes a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(PrefTest)
#include "pref_test.moc"
