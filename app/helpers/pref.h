#pragma once

#include "models/settings_model.h"
#include "models/user_model.h"
#include "models/vpn.h"
#include "store/store_value.h"

#include <QString>

#include <memory>
#include <optional>

class Box;
class SecretProtection;

// The one door to everything the client keeps between runs: the store "data"
// in the user's documents folder, one getter and setter per key.
//
// Every setter has reached the file when it returns; it reports a failed
// write with a warning and false (callers do not wait on preference writes).
// The account's secrets (the token, the user record, the current node with
// its share link) are kept as the platform keeps secrets (SecretProtection):
// "<scheme>:<base64>" in the same keys; a plain one, as earlier versions
// wrote it, is read and protected when the store is opened.
// Using an accessor before initializeStore() is a programming error and
// throws std::logic_error, as does a stored value of the wrong kind.
class Pref {
public:
    static constexpr auto storeName = "data";

    // Opens the store in the documents folder (created when missing). Throws
    // StoreError, e.g. when another running copy of the client holds it.
    static void initializeStore();
    // The documents folder initializeStore() opens the store in; empty when
    // the system reports none.
    static QString defaultFolder();
    // The same in a folder of the caller's choosing (tests, portable use).
    static void initializeStore(const QString& folder);
    // Releases the store and its lock; accessors fail until it is opened again.
    static void closeStore();
    static bool isOpen();
    static QString folder();
    // Tests put another protection in place; the platform's by default.
    static void setProtection(const SecretProtection& protection);

    // "userData": JSON text of the user record; "{}" when absent.
    // The getter throws InvalidRecord when the stored text is not a record.
    static UserModel userModel();
    static bool setUserModel(const UserModel& user);
    static bool isLoggedIn();

    static QString token();
    static bool setToken(const QString& token);

    static bool isPremium();
    static bool setIsPremium(bool premium);

    static bool setSubscriptionType(const std::optional<QString>& planType);

    static qint64 totalDataUsage();
    static bool setTotalDataUsage(qint64 bytes);

    static qint64 totalConnectionTime();
    static bool setTotalConnectionTime(qint64 seconds);

    static std::optional<qint64> sessionId();
    static bool setSessionId(std::optional<qint64> id);

    // "vpn": JSON text of the current-node record; "{}" when absent.
    static Vpn vpn();
    static bool setVpn(const Vpn& vpn);

    static bool setIsVpnConnected(bool connected);
    static std::optional<qint64> activeConfigId();
    static bool setActiveConfigId(std::optional<qint64> id);
    static bool setSelectedNodeName(const std::optional<QString>& name);
    static bool setConnectionStartTime(std::optional<qint64> msSinceEpoch);
    static qint64 sessionStartUpload();
    static qint64 sessionStartDownload();
    static bool setSessionStartUpload(qint64 bytes);
    static bool setSessionStartDownload(qint64 bytes);
    // "settingsModel": the service settings; defaults when absent.
    static SettingsModel settingsModel();
    static bool setSettingsModel(const SettingsModel& settings);

    // UI language code; nothing in the client writes it.
    static QString lan();

    // Sign-out: deletes the user record, then every key of the store.
    static void clearAuthData();
    static void deleteAllData();

private:
    static Box& box();
    static std::optional<StoreValue> read(const char* key);
    template <typename T>
    static std::optional<T> readAs(const char* key);
    static std::optional<qint64> nullableInteger(const char* key);
    static bool write(const char* key, const StoreValue& value);
    static QString readJsonText(const char* key);
    static std::optional<QString> readSecret(const char* key);
    static bool writeSecret(const char* key, const QString& text);
    static void protectLeftovers();

    static std::unique_ptr<Box> _box;
    static const SecretProtection* _protection;
};
