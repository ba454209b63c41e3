#pragma once

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <deque>
#include <optional>
#include <vector>

struct SimUser {
    qint64 id = 0;
    QString phone;
    QString name;
    QString email;
    QString passwordHash;
    std::optional<QString> planType; // "gold", "premium"
    QDate expires;                   // valid through this day
    qint64 dataUse = 0;
    qint64 timeDuration = 0;
    bool banned = false;
    bool active = false;
    qint64 subscriptions = 0;
    qint64 lastSubscriptionId = 0;
    QDateTime created;

    bool hasActivePlan(const QDate& today) const { return planType && expires >= today; }
};

struct SimPlan {
    qint64 id = 0;
    QString title;
    QString type;
    qint64 duration = 1;
    QString price;
    QString discountPrice;
    qint64 priceType = 30;
    qint64 bonusDays = 0;
    qint64 device = 1;
    qint64 status = 1;
};

struct SimAllocation {
    enum class State { Active, Disabled, Released };
    qint64 id = 0;
    qint64 userId = 0;
    State state = State::Active;
};

struct SimSession {
    qint64 id = 0;
    qint64 userId = 0;
    qint64 configId = 0;
    bool open = true;
    qint64 duration = 0;
    qint64 upload = 0;
    qint64 download = 0;
};

struct SimHeartbeat {
    qint64 userId = 0;
    qint64 configId = 0;
    QJsonObject body;
};

struct SimPurchase {
    qint64 id = 0;
    qint64 userId = 0;
    QMap<QString, QString> fields;
};

// Everything the development backend remembers, with the rules of its
// answers. No HTTP here: the server maps requests onto these calls.
class BackendState {
public:
    // Limits of the node pool.
    int poolPerUser = 2;
    int poolOverall = 50;
    // Allocations one user may ask for within `allocationWindowMs`.
    int allocationsPerWindow = 5;
    qint64 allocationWindowMs = 10'000;

    QJsonObject settings;
    QString desktopVersion = QStringLiteral("1.0.0");
    QString desktopLink;

    // Accounts.
    SimUser& addUser(const QString& phone, const QString& name, const QString& email,
                     const QString& password);
    SimUser* user(qint64 id);
    SimUser* userByPhone(const QString& phone);
    SimUser* userByEmail(const QString& email);
    const std::deque<SimUser>& users() const { return _users; }
    QJsonObject userJson(const SimUser& user) const;

    // Tokens: a new one revokes every older token of the same user.
    QString signIn(SimUser& user);
    // The user a live token belongs to; `revoked` tells a token replaced by
    // a newer sign-in from one never issued.
    SimUser* userForToken(const QString& token, bool* revoked = nullptr);

    // Password reset codes ("mail" goes to the log and to tests).
    QString issueResetCode(const QString& email);
    std::optional<QString> resetCode(const QString& email) const;
    bool consumeResetCode(const QString& email, const QString& code);

    // Plans and purchases.
    SimPlan& addPlan(SimPlan plan);
    const std::deque<SimPlan>& plans() const { return _plans; }
    QJsonObject planJson(const SimPlan& plan) const;
    SimPurchase& recordPurchase(SimUser& user, const QMap<QString, QString>& fields, qint64 days,
                                const QString& planType);
    const std::deque<SimPurchase>& purchases() const { return _purchases; }

    // Allocations.
    enum class AllocationRefusal { None, NoPlan, Banned, TooMany, PoolFull };
    AllocationRefusal checkAllocation(SimUser& user);
    SimAllocation& allocate(SimUser& user);
    SimAllocation* allocation(qint64 id);
    int activeAllocations(std::optional<qint64> userId = std::nullopt) const;
    void release(SimAllocation& allocation) { allocation.state = SimAllocation::State::Released; }

    // Sessions, usage and activity.
    SimSession& openSession(SimUser& user, qint64 configId);
    SimSession* session(qint64 id);
    std::vector<SimHeartbeat> heartbeats;
    int statsOpened = 0;

    // Fault knobs.
    void expirePlan(SimUser& user) { user.expires = today().addDays(-1); }
    void ban(SimUser& user) { user.banned = true; }
    void disableAllocation(SimAllocation& a) { a.state = SimAllocation::State::Disabled; }
    void fillPool() { poolOverall = activeAllocations(); }

    // The backend's "today" (tests may move it).
    QDate today() const { return _today.isValid() ? _today : QDate::currentDate(); }
    void setToday(const QDate& day) { _today = day; }

    struct DemoAccount {
        QString phone;
        QString password;
        QString description;
    };
    // Demo accounts, plans and settings; returns the accounts' credentials.
    QList<DemoAccount> seedDemo();

private:
    std::deque<SimUser> _users;
    std::deque<SimPlan> _plans;
    std::deque<SimAllocation> _allocations;
    std::deque<SimSession> _sessions;
    std::deque<SimPurchase> _purchases;
    QMap<QString, qint64> _tokens;        // live token → user id
    QMap<QString, qint64> _revokedTokens; // replaced token → user id
    QMap<QString, QString> _resetCodes;   // e-mail → code
    QMap<qint64, QList<qint64>> _allocationTimes;
    qint64 _nextId = 1;
    QDate _today;
};
