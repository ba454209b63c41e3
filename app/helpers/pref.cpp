/*
 * Serves static getters and setters over one shared open Box, which initializeStore() must set
 * before they are used. Plain values go through readAs and write; the token, the user record and
 * the node record go through readSecret and writeSecret, which add the current protection around
 * the same store. Records are kept as JSON text and parsed again on each getter call. Absent keys
 * become defaults, a value of another kind throws, and a failed write ends as a logged warning and
 * false.
 */
#include "pref.h"

#include "models/invalid_record.h"
#include "secret_protection.h"
#include "store/box.h"
#include "store/store_error.h"

#include <QLoggingCategory>
#include <QStandardPaths>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcPref, "lumora.pref")

namespace {

namespace Key {
constexpr auto userData = "userData";
constexpr auto token = "token";
constexpr auto isPremium = "isPremium";
constexpr auto subscriptionType = "subscriptionType";
constexpr auto totalDataUsage = "totalDataUsage";
constexpr auto totalConnectionTime = "totalConnectionTime";
constexpr auto sessionId = "sessionId";
constexpr auto vpn = "vpn";
constexpr auto isVpnConnected = "isVpnConnected";
constexpr auto activeConfigId = "activeConfigId";
constexpr auto selectedNodeName = "selectedNodeName";
constexpr auto connectionStartTime = "connectionStartTime";
constexpr auto sessionStartUpload = "sessionStartUpload";
constexpr auto sessionStartDownload = "sessionStartDownload";
constexpr auto settingsModel = "settingsModel";
constexpr auto lan = "lan";
} // namespace Key

// Turns an empty optional into a stored null instead of deleting the key, so readers of these keys
// must expect null as well as absence; see nullableInteger().
template <typename T>
StoreValue nullable(const std::optional<T>& value)
{
    if (!value)
        return nullptr;
    return StoreValue(*value);
}

nlohmann::ordered_json parseRecord(const QString& text, const char* key)
{
    try {
        return nlohmann::ordered_json::parse(text.toStdString());
    } catch (const nlohmann::json::exception& e) {
        throw InvalidRecord(std::string("stored \"") + key + "\" is not JSON: " + e.what());
    }
}

} // namespace

std::unique_ptr<Box> Pref::_box;
// platform() returns a function-local static, so this initializer works in whatever order the
// translation units are initialized.
const SecretProtection* Pref::_protection = &SecretProtection::platform();

QString Pref::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

void Pref::initializeStore()
{
    const QString documents = defaultFolder();
    if (documents.isEmpty())
        throw StoreError(QStringLiteral("Cannot open the preferences store: the system reports "
                                        "no documents folder"));
    initializeStore(documents);
}

void Pref::initializeStore(const QString& folder)
{
    // The lock belongs to the open file, so opening the same folder while the old Box lives would
    // find it busy. If open() then throws, _box stays null and isOpen() is false.
    _box.reset(); // release any earlier lock first
    _box = Box::open(folder, QString::fromLatin1(storeName));
    protectLeftovers();
}

// Keeps only the address, so the object must outlive its use here. Call it before
// initializeStore() if protectLeftovers() is to use it too.
void Pref::setProtection(const SecretProtection& protection)
{
    _protection = &protection;
}

namespace {

constexpr const char* secretKeys[] = {Key::token, Key::userData, Key::vpn};

QString sealedPrefix(const SecretProtection& protection)
{
    return QString::fromStdString(protection.scheme()) + QLatin1Char(':');
}

} // namespace

// With the scheme "dpapi" the prefix is "dpapi:", so for "dpapi:AQID" six characters are dropped
// and the bytes 1, 2, 3 go to unprotect(). Text without the prefix is returned as stored, which
// keeps older plain values readable.
std::optional<QString> Pref::readSecret(const char* key)
{
    const std::optional<QString> stored = readAs<QString>(key);
    const QString prefix = sealedPrefix(*_protection);
    if (!stored || _protection->scheme().empty() || !stored->startsWith(prefix))
        return stored;
    // fromBase64 skips invalid characters instead of failing, so it is left to unprotect() to
    // reject damaged text.
    const std::optional<std::string> plain = _protection->unprotect(
        QByteArray::fromBase64(stored->mid(prefix.size()).toLatin1()).toStdString());
    if (!plain) {
        // Another user's or machine's, or damaged: as if never stored.
        qCWarning(lcPref).noquote() << "could not unprotect" << key;
        return std::nullopt;
    }
    return QString::fromStdString(*plain);
}

bool Pref::writeSecret(const char* key, const QString& text)
{
    if (_protection->scheme().empty())
        return write(key, text);
    const std::optional<std::string> sealed = _protection->protect(text.toStdString());
    if (!sealed) {
        // Never kept in the clear instead.
        qCWarning(lcPref).noquote() << "could not protect" << key;
        return false;
    }
    // Sealed bytes may hold zeros or invalid UTF-8, which a text value would not keep; base64
    // makes them plain ASCII.
    return write(key, sealedPrefix(*_protection) +
                          QString::fromLatin1(QByteArray::fromStdString(*sealed).toBase64()));
}

// Values that already carry the prefix are skipped, so opening the store again does not seal them
// twice. A failed rewrite leaves the old text in place, and readSecret() still returns it.
void Pref::protectLeftovers()
{
    if (_protection->scheme().empty())
        return;
    for (const char* key : secretKeys) {
        // Uses read() and not readAs(), so a value of another kind is passed over instead of
        // throwing while the store opens.
        const std::optional<StoreValue> stored = read(key);
        const QString* text = stored ? std::get_if<QString>(&*stored) : nullptr;
        if (text && !text->startsWith(sealedPrefix(*_protection)))
            writeSecret(key, *text);
    }
}

void Pref::closeStore()
{
    _box.reset();
}

bool Pref::isOpen()
{
    return _box != nullptr;
}

QString Pref::folder()
{
    return box().folder();
}

Box& Pref::box()
{
    if (!_box)
        throw std::logic_error("Pref used before initializeStore()");
    return *_box;
}

std::optional<StoreValue> Pref::read(const char* key)
{
    return box().get(QString::fromLatin1(key));
}

// An absent key gives nullopt, but a stored null counts as another kind and throws when T is, say,
// qint64. Integer keys written through nullable() therefore go through nullableInteger().
template <typename T>
std::optional<T> Pref::readAs(const char* key)
{
    const auto value = read(key);
    if (!value)
        return std::nullopt;
    if (const T* typed = std::get_if<T>(&*value))
        return *typed;
    throw std::logic_error(std::string("preference \"") + key + "\" holds a value of another kind");
}

// Only StoreError becomes false; the std::logic_error that box() throws on a closed store passes
// through to the caller.
bool Pref::write(const char* key, const StoreValue& value)
{
    try {
        box().put(QString::fromLatin1(key), value);
        return true;
    } catch (const StoreError& e) {
        qCWarning(lcPref).noquote() << "could not write" << key << "-" << e.what();
        return false;
    }
}

// The "{}" lets an absent or undecipherable secret parse as an empty object. The settings come
// this way too although they are written plain: JSON text cannot begin with "dpapi:", so
// readSecret() returns it untouched.
QString Pref::readJsonText(const char* key)
{
    return readSecret(key).value_or(QStringLiteral("{}"));
}

UserModel Pref::userModel()
{
    return UserModel::fromJson(parseRecord(readJsonText(Key::userData), Key::userData));
}

bool Pref::setUserModel(const UserModel& user)
{
    return writeSecret(Key::userData, QString::fromStdString(user.toJson().dump()));
}

bool Pref::isLoggedIn()
{
    return userModel().isSignedIn();
}

QString Pref::token()
{
    return readSecret(Key::token).value_or(QString());
}

bool Pref::setToken(const QString& token)
{
    return writeSecret(Key::token, token);
}

bool Pref::isPremium()
{
    return readAs<bool>(Key::isPremium).value_or(false);
}

bool Pref::setIsPremium(bool premium)
{
    return write(Key::isPremium, premium);
}

bool Pref::setSubscriptionType(const std::optional<QString>& planType)
{
    return write(Key::subscriptionType, nullable(planType));
}

qint64 Pref::totalDataUsage()
{
    return readAs<qint64>(Key::totalDataUsage).value_or(0);
}

bool Pref::setTotalDataUsage(qint64 bytes)
{
    return write(Key::totalDataUsage, bytes);
}

qint64 Pref::totalConnectionTime()
{
    return readAs<qint64>(Key::totalConnectionTime).value_or(0);
}

bool Pref::setTotalConnectionTime(qint64 seconds)
{
    return write(Key::totalConnectionTime, seconds);
}

// After setSessionId(std::nullopt) the key holds null, on which readAs<qint64>() alone would
// throw; null and an absent key both give nullopt here.
std::optional<qint64> Pref::nullableInteger(const char* key)
{
    const auto value = read(key);
    if (!value || std::holds_alternative<std::nullptr_t>(*value))
        return std::nullopt;
    return readAs<qint64>(key);
}

std::optional<qint64> Pref::sessionId()
{
    return nullableInteger(Key::sessionId);
}

bool Pref::setSessionId(std::optional<qint64> id)
{
    return write(Key::sessionId, nullable(id));
}

Vpn Pref::vpn()
{
    return Vpn::fromJson(parseRecord(readJsonText(Key::vpn), Key::vpn));
}

bool Pref::setVpn(const Vpn& vpn)
{
    return writeSecret(Key::vpn, QString::fromStdString(vpn.toJson().dump()));
}

bool Pref::setIsVpnConnected(bool connected)
{
    return write(Key::isVpnConnected, connected);
}

std::optional<qint64> Pref::activeConfigId()
{
    return nullableInteger(Key::activeConfigId);
}

bool Pref::setActiveConfigId(std::optional<qint64> id)
{
    return write(Key::activeConfigId, nullable(id));
}

bool Pref::setSelectedNodeName(const std::optional<QString>& name)
{
    return write(Key::selectedNodeName, nullable(name));
}

bool Pref::setConnectionStartTime(std::optional<qint64> msSinceEpoch)
{
    return write(Key::connectionStartTime, nullable(msSinceEpoch));
}

qint64 Pref::sessionStartUpload()
{
    return readAs<qint64>(Key::sessionStartUpload).value_or(0);
}

qint64 Pref::sessionStartDownload()
{
    return readAs<qint64>(Key::sessionStartDownload).value_or(0);
}

bool Pref::setSessionStartUpload(qint64 bytes)
{
    return write(Key::sessionStartUpload, bytes);
}

bool Pref::setSessionStartDownload(qint64 bytes)
{
    return write(Key::sessionStartDownload, bytes);
}

SettingsModel Pref::settingsModel()
{
    return SettingsModel::fromJson(
        parseRecord(readJsonText(Key::settingsModel), Key::settingsModel));
}

bool Pref::setSettingsModel(const SettingsModel& settings)
{
    return write(Key::settingsModel, QString::fromStdString(settings.toJson().dump()));
}

QString Pref::lan()
{
    return readAs<QString>(Key::lan).value_or(QStringLiteral("zh"));
}

void Pref::clearAuthData()
{
    // The user record goes first and on its own, so that even if clearing
    // the rest fails the client comes back signed out.
    try {
        box().remove(QString::fromLatin1(Key::userData));
    } catch (const StoreError& e) {
        qCWarning(lcPref).noquote() << "could not delete the user record -" << e.what();
    }
    // Runs whether or not the removal above worked, and takes the settings, counters and node
    // record too, so their getters return to defaults.
    deleteAllData();
}

void Pref::deleteAllData()
{
    try {
        box().clear();
    } catch (const StoreError& e) {
        qCWarning(lcPref).noquote() << "could not clear the store -" << e.what();
    }
}
