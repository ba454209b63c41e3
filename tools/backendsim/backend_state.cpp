/*
 * Keeps the simulated backend's accounts, tokens, reset codes, plans, purchases, allocations and
 * sessions in memory, and decides who may have what. Records live in deques and are found by
 * linear search, and their ids come from one shared counter, so a user and a plan never get the
 * same id. A sign-in turns a user into a token, which later calls turn back into the user. Plan
 * state hangs on the user: purchases move the expiry date, and both the user JSON and the
 * allocation check compare it with today(). An allocation takes two calls, checkAllocation first
 * and then allocate.
 */
#include "backend_state.h"

#include "secrets.h"

#include <QLocale>

namespace {

// An absent value becomes JSON null, which a client can tell from an empty string.
QJsonValue orNull(const std::optional<QString>& text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

} // namespace

// Appending to a deque leaves references to its existing elements valid, so callers may hold the
// returned SimUser& while more users are added. Only the hash of the password is kept.
SimUser& BackendState::addUser(const QString& phone, const QString& name, const QString& email,
                               const QString& password)
{
    SimUser u;
    u.id = _nextId++;
    u.phone = phone;
    u.name = name;
    u.email = email;
    u.passwordHash = Secrets::hashPassword(password);
    u.created = QDateTime::currentDateTimeUtc();
    _users.push_back(u);
    return _users.back();
}

SimUser* BackendState::user(qint64 id)
{
    for (SimUser& u : _users)
        if (u.id == id)
            return &u;
    return nullptr;
}

SimUser* BackendState::userByPhone(const QString& phone)
{
    for (SimUser& u : _users)
        if (u.phone == phone)
            return &u;
    return nullptr;
}

// Ignores case, in line with the reset codes, which are keyed by the lower-cased address.
SimUser* BackendState::userByEmail(const QString& email)
{
    for (SimUser& u : _users)
        if (u.email.compare(email, Qt::CaseInsensitive) == 0)
            return &u;
    return nullptr;
}

QJsonObject BackendState::userJson(const SimUser& u) const
{
    // Depends on the date as well as the plan: after expiry plan_type and expireDate are still
    // filled in, but isSubscribed is false.
    const bool subscribed = u.hasActivePlan(today());
    return {
        {QStringLiteral("id"), u.id},
        {QStringLiteral("name"), u.name},
        {QStringLiteral("email"), u.email},
        {QStringLiteral("phone"), u.phone},
        {QStringLiteral("image"), QJsonValue::Null},
        {QStringLiteral("data_use"), u.dataUse},
        {QStringLiteral("time_duration"), u.timeDuration},
        {QStringLiteral("bandwidth"), 10},
        {QStringLiteral("status"), u.banned ? 0 : 1},
        {QStringLiteral("reffer_code"), 0},
        {QStringLiteral("subscription"), u.subscriptions},
        {QStringLiteral("last_subscription_id"), u.lastSubscriptionId},
        {QStringLiteral("plan_type"), orNull(u.planType)},
        // As the service writes it: "January 14, 2027".
        {QStringLiteral("expireDate"),
         u.planType ? QLocale(QLocale::English).toString(u.expires, QStringLiteral("MMMM d, yyyy"))
                    : QString()},
        {QStringLiteral("subscription_created"), QJsonValue::Null},
        {QStringLiteral("title"), QJsonValue::Null},
        {QStringLiteral("discount_price"), QJsonValue::Null},
        {QStringLiteral("user_created"), u.created.toString(Qt::ISODate)},
        {QStringLiteral("isSubscribed"), subscribed},
        {QStringLiteral("order_id"), QJsonValue::Null},
        {QStringLiteral("payment_id"), QJsonValue::Null},
        {QStringLiteral("payment_method"), QJsonValue::Null},
    };
}

QString BackendState::signIn(SimUser& user)
{
    // Old tokens move to the revoked map before the new one is inserted; the other way round, this
    // loop would revoke the new token too. erase() returns the next iterator, so only the other
    // branch advances.
    for (auto it = _tokens.begin(); it != _tokens.end();) {
        if (it.value() == user.id) {
            _revokedTokens.insert(it.key(), user.id);
            it = _tokens.erase(it);
        } else {
            ++it;
        }
    }
    const QString token = Secrets::newToken();
    _tokens.insert(token, user.id);
    return token;
}

SimUser* BackendState::userForToken(const QString& token, bool* revoked)
{
    // Written on every call when given, so the caller needn't initialise it. An unknown token
    // gives null and false, a replaced one null and true.
    if (revoked)
        *revoked = _revokedTokens.contains(token);
    const auto it = _tokens.constFind(token);
    return it == _tokens.cend() ? nullptr : user(*it);
}

QString BackendState::issueResetCode(const QString& email)
{
    const QString code = Secrets::newResetCode();
    // Replaces an earlier code for the same address, so only the latest one works.
    _resetCodes.insert(email.toLower(), code);
    return code;
}

std::optional<QString> BackendState::resetCode(const QString& email) const
{
    const auto it = _resetCodes.constFind(email.toLower());
    return it == _resetCodes.cend() ? std::nullopt : std::optional(*it);
}

bool BackendState::consumeResetCode(const QString& email, const QString& code)
{
    const auto it = _resetCodes.find(email.toLower());
    // A wrong code leaves the stored one in place; a match erases it, so each code works once.
    if (it == _resetCodes.end() || *it != code)
        return false;
    _resetCodes.erase(it);
    return true;
}

SimPlan& BackendState::addPlan(SimPlan plan)
{
    plan.id = _nextId++;
    _plans.push_back(plan);
    return _plans.back();
}

// price_type goes out as a string, while duration, bonus_days and device stay numbers.
QJsonObject BackendState::planJson(const SimPlan& p) const
{
    return {
        {QStringLiteral("id"), p.id},
        {QStringLiteral("title"), p.title},
        {QStringLiteral("type"), p.type},
        {QStringLiteral("duration"), p.duration},
        {QStringLiteral("price"), p.price},
        {QStringLiteral("discount_price"), p.discountPrice},
        {QStringLiteral("price_type"), QString::number(p.priceType)},
        {QStringLiteral("bonus_days"), p.bonusDays},
        {QStringLiteral("product_id"), QJsonValue::Null},
        {QStringLiteral("description"), p.title + QStringLiteral(" plan")},
        {QStringLiteral("device"), p.device},
        {QStringLiteral("status"), p.status},
        {QStringLiteral("created_at"), QStringLiteral("2026-01-01T00:00:00Z")},
        {QStringLiteral("updated_at"), QStringLiteral("2026-01-01T00:00:00Z")},
    };
}

SimPurchase& BackendState::recordPurchase(SimUser& user, const QMap<QString, QString>& fields,
                                          qint64 days, const QString& planType)
{
    SimPurchase purchase{_nextId++, user.id, fields};
    _purchases.push_back(purchase);
    // Must be read before expires is overwritten. A running plan is extended from its last day, a
    // lapsed or missing one starts today: on January 10, 30 days added to a plan ending January 20
    // give February 19, without a plan February 9.
    const QDate from = user.hasActivePlan(today()) ? user.expires : today();
    user.expires = from.addDays(days);
    user.planType = planType;
    user.subscriptions += 1;
    user.lastSubscriptionId = purchase.id;
    return _purchases.back();
}

// Tests the refusals in a fixed order, so a banned user without a plan gets Banned. Passing
// reserves no place in the pool, but it does use up one request of the rate window.
BackendState::AllocationRefusal BackendState::checkAllocation(SimUser& user)
{
    if (user.banned)
        return AllocationRefusal::Banned;
    if (!user.hasActivePlan(today()))
        return AllocationRefusal::NoPlan;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<qint64>& times = _allocationTimes[user.id];
    // An entry exactly allocationWindowMs old still counts: with 10000, it is dropped at 10001 ms.
    times.removeIf([&](qint64 t) { return now - t > allocationWindowMs; });
    if (times.size() >= allocationsPerWindow)
        return AllocationRefusal::TooMany;
    // Recorded after the rate check but before the pool check: a TooMany refusal doesn't prolong
    // the wait, while a PoolFull one counts as a request.
    times.append(now);
    if (activeAllocations(user.id) >= poolPerUser || activeAllocations() >= poolOverall)
        return AllocationRefusal::PoolFull;
    return AllocationRefusal::None;
}

// Checks no limits itself; call it only after checkAllocation returned None.
SimAllocation& BackendState::allocate(SimUser& user)
{
    _allocations.push_back({_nextId++, user.id, SimAllocation::State::Active});
    return _allocations.back();
}

SimAllocation* BackendState::allocation(qint64 id)
{
    for (SimAllocation& a : _allocations)
        if (a.id == id)
            return &a;
    return nullptr;
}

int BackendState::activeAllocations(std::optional<qint64> userId) const
{
    int count = 0;
    // Without a userId it counts across all users. Disabled and released allocations are skipped,
    // so either change frees a place in the pool.
    for (const SimAllocation& a : _allocations)
        if (a.state == SimAllocation::State::Active && (!userId || a.userId == *userId))
            ++count;
    return count;
}

SimSession& BackendState::openSession(SimUser& user, qint64 configId)
{
    // The remaining members keep their defaults: the session starts open with zero duration and
    // traffic.
    _sessions.push_back({_nextId++, user.id, configId});
    return _sessions.back();
}

SimSession* BackendState::session(qint64 id)
{
    for (SimSession& s : _sessions)
        if (s.id == id)
            return &s;
    return nullptr;
}
