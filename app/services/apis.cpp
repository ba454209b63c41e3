/*
 * Exchanges account, settings, plan, purchase and session data with the backend through
 * BackendCall coroutines, checking the shape of a reply before anything is stored in Pref or
 * returned. Calls that report activity raise the loading flag before the request and lower it
 * afterwards, with changed() telling the listeners. The instance may be destroyed while a request
 * is pending, so those calls hold a QPointer to it and test that before touching a member again. A
 * confirmed purchase leads into the same account refresh that onInit starts, and that refresh
 * works from the user and token already in Pref.
 */
#include "apis.h"

#include "helpers/device_info.h"
#include "helpers/fire_and_forget.h"
#include "helpers/my_dialogs.h"
#include "helpers/navigator.h"
#include "helpers/pref.h"
#include "models/settings_model.h"
#include "models/user_model.h"
#include "services/backend_call.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcAccount, "lumora.account")

namespace {

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QString failureText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

APIs::APIs(QObject* parent)
    : QObject(parent)
{}

void APIs::detached(std::function<QCoro::Task<>(APIs&)> call, const char* what)
{
    // The callable is passed to the inner coroutine as a parameter, so it lives in that
    // coroutine's frame until the call ends. A capture would belong to the lambda object, which is
    // gone once this function returns. The frame also owns the APIs instance, which therefore
    // outlives every suspension of the call it runs.
    fireAndForget(
        [](std::function<QCoro::Task<>(APIs&)> run) -> QCoro::Task<> {
            auto apis = std::make_unique<APIs>();
            co_await run(*apis);
        }(std::move(call)),
        what);
}

void APIs::setLoading(bool loading)
{
    // The signal goes out even when the flag keeps its value, so listeners must tolerate repeats.
    _loading = loading;
    emit changed();
}

void APIs::onInit()
{
    // QCoro tasks start at once and run to their first suspension, so neither call waits for the
    // other and the two replies may come in either order.
    fireAndForget(loadData(), "loading the settings");
    fireAndForget(checkSubscription(), "refreshing the account");
}

// Without a signed-in user nothing is sent and the loading flag stays untouched. Request and
// decoding failures end in the log, so a caller that awaits this does not learn of them.
QCoro::Task<> APIs::checkSubscription()
{
    const UserModel stored = Pref::userModel();
    if (!stored.isSignedIn())
        co_return;
    // Locals live in the coroutine frame and stay usable after the wait; members and signals of
    // this object need the check on self first.
    QPointer<APIs> self(this);
    const QString token = Pref::token();
    setLoading(true);
    try {
        const BackendReply reply = co_await BackendCall::get(QStringLiteral("users/") + stored.id,
                                                             BackendCall::Auth::bearer);
        // The token is compared before the status is looked at, so a late refusal meant for the
        // earlier sign-in cannot clear the premium flag of the present one.
        if (Pref::token() != token) {
            // Signed out or in as someone else meanwhile: not theirs to keep.
            qCDebug(lcAccount) << "account refresh dropped: the sign-in changed";
        } else if (reply.status == 200) {
            const auto user = BackendCall::decode(reply.body);
            if (!user.is_object())
                throw BackendCall::Failure("the account is not an object");
            // Only a numeric zero blocks: 0 and 0.0 do, while the string "0", null or a missing
            // status do not. The type is tested first because get<double>() throws on a string.
            const bool blocked = user.contains("status") && user["status"].is_number() &&
                                 user["status"].get<double>() == 0;
            // For a blocked account the stored user, premium flag and totals stay as they were.
            if (!blocked) {
                const UserModel refreshed = UserModel::fromJson(user);
                Pref::setUserModel(refreshed);
                Pref::setIsPremium(refreshed.isSubscribed.value_or(false));
                // A missing counter keeps the stored value, and one of the wrong type throws. With
                // 500 stored, a reply without data_use leaves 500 and data_use 812 gives 812, but
                // "812" as a string ends in the handler, by which time the user and premium flag
                // have already been written.
                const auto counter = [&user](const char* key, qint64 kept) {
                    if (!user.contains(key))
                        return kept;
                    if (!user[key].is_number_integer())
                        throw BackendCall::Failure(std::string(key) + " is not an integer");
                    return user[key].get<qint64>();
                };
                Pref::setTotalDataUsage(counter("data_use", Pref::totalDataUsage()));
                Pref::setTotalConnectionTime(counter("time_duration", Pref::totalConnectionTime()));
                // Only the signal needs the instance; the preferences above are written even if it
                // has gone.
                if (self)
                    emit changed();
            }
        } else {
            qCDebug(lcAccount).noquote() << "Request failed with status: " << reply.status;
            // An answer with another status withdraws premium, whereas an exception skips this
            // branch and leaves the stored flag alone.
            Pref::setIsPremium(false);
        }
    } catch (const std::exception& e) {
        qCDebug(lcAccount).noquote() << "checkSubscription error: " + failureText(e);
    }
    if (self)
        setLoading(false);
}

// Stored settings are replaced only by a non-empty object. An empty object raises a dialog, an
// array is logged through the handler, and another status is logged directly; the earlier settings
// stay in these cases.
QCoro::Task<> APIs::loadData()
{
    QPointer<APIs> self(this);
    setLoading(true);
    try {
        const BackendReply reply =
            co_await BackendCall::get(QStringLiteral("setting-data"), BackendCall::Auth::bearer);
        if (reply.status == 200) {
            const auto settings = BackendCall::decode(reply.body);
            if (!settings.is_object())
                throw BackendCall::Failure("the settings are not an object");
            if (settings.empty()) {
                MyDialogs::error(QStringLiteral("No data found in response."));
            } else {
                Pref::setSettingsModel(SettingsModel::fromJson(settings));
            }
        } else {
            qCDebug(lcAccount).noquote() << "Request failed with status: " << reply.status;
        }
    } catch (const std::exception& e) {
        qCDebug(lcAccount).noquote() << "loadData error: " + failureText(e);
    }
    if (self)
        setLoading(false);
}

// Touches no member and leaves the loading flag alone, so it needs no check that the instance is
// still there.
QCoro::Task<QList<PlanModel>> APIs::fetchPlans()
{
    try {
        const BackendReply reply =
            co_await BackendCall::get(QStringLiteral("plan/all"), BackendCall::Auth::none);
        if (reply.status != 200)
            co_return QList<PlanModel>{};
        const auto list = BackendCall::decode(reply.body);
        if (!list.is_array())
            co_return QList<PlanModel>{};
        QList<PlanModel> plans;
        for (const auto& element : list) {
            // One bad element voids the list: with a string in second place, the first plan,
            // already appended, is discarded too. Callers get the complete list or an empty one,
            // not a part.
            if (!element.is_object())
                co_return QList<PlanModel>{};
            plans.append(PlanModel::fromJson(element));
        }
        co_return plans;
    } catch (const std::exception& e) {
        qCDebug(lcAccount).noquote() << "Error fetching plans: " + failureText(e);
        co_return QList<PlanModel>{};
    }
}

// planType goes to the backend while storedPlanType goes to the preferences, so the two must not
// be swapped. The strings are taken by value because the coroutine still holds them after its
// caller has moved on.
QCoro::Task<> APIs::subscriptionSuccess(QString deviceCount, QString totalDays, QString orderId,
                                        QString title, QString planType, QString storedPlanType,
                                        QString price, QString priceType, QString userId)
{
    QPointer<APIs> self(this);
    const QString token = Pref::token();
    setLoading(true);
    // Exchange and decoding failures reach the caller.
    // Built apart: a braced list inside co_await arguments trips GCC 12.
    const BackendCall::Fields fields{{QStringLiteral("user_id"), userId},
                                     {QStringLiteral("order_id"), orderId},
                                     {QStringLiteral("payment_id"), QString()},
                                     {QStringLiteral("plan_type"), planType},
                                     {QStringLiteral("title"), title},
                                     {QStringLiteral("duration"), totalDays},
                                     {QStringLiteral("price"), price},
                                     {QStringLiteral("discount_price"), price},
                                     {QStringLiteral("payment_method"), QStringLiteral("manual")},
                                     {QStringLiteral("active"), QStringLiteral("1")},
                                     {QStringLiteral("price_type"), priceType},
                                     {QStringLiteral("payment_status"), QStringLiteral("success")},
                                     {QStringLiteral("device"), deviceCount}};
    const BackendReply reply =
        co_await BackendCall::postForm(QStringLiteral("user-subscription"), fields);
    if (reply.status == 200) {
        const auto answer = BackendCall::decode(reply.body);
        // Status 200 alone does not confirm the purchase; the body must also say so. The object
        // test comes first because value() throws on any other JSON type.
        if (answer.is_object() && answer.value("type", std::string()) == "success") {
            MyDialogs::success(text("订阅成功"));
            if (Pref::token() != token) {
                // The buyer has signed out: nothing of theirs is kept.
                if (self)
                    setLoading(false);
                co_return;
            }
            // Set ahead of the refresh, so the purchase takes effect even if that request fails. A
            // successful refresh then replaces the premium flag with the backend's own answer.
            Pref::setIsPremium(true);
            Pref::setSubscriptionType(storedPlanType);
            // The new plan's expiry comes with the refresh, also when the
            // screen that asked has gone.
            if (self) {
                fireAndForget(checkSubscription(), "refreshing the account");
                setLoading(false);
            } else {
                // Nothing may run on the destroyed instance, so the refresh gets a new one. The
                // member pointer fits because std::function calls it on the APIs reference it is
                // given.
                detached(&APIs::checkSubscription, "refreshing the account");
            }
            co_return;
        }
        closeRefusedPurchase(self);
        co_return;
    }
    qCDebug(lcAccount).noquote() << "Request failed with status: " << reply.status;
    MyDialogs::error(text("订阅失败"));
    closeRefusedPurchase(self);
}

void APIs::closeRefusedPurchase(const QPointer<APIs>& self)
{
    // The purchase screen owns the call: once it has gone, going back would
    // close whatever screen came after it.
    if (!self)
        return;
    // Lowered before going back, since leaving the screen may end the instance that the screen
    // owns.
    self->setLoading(false);
    Navigator::instance().back();
}

// Another status, a body without an integer session_id and an exception all give none, so the
// caller cannot tell them apart. A session_id of 42 is returned, but "42" as a string is not.
QCoro::Task<std::optional<qint64>> APIs::startVpnSession(qint64 configId)
{
    try {
        nlohmann::ordered_json body;
        body["config_id"] = configId;
        const BackendReply reply = co_await BackendCall::postJson(
            QStringLiteral("vpn-session/start"), body, BackendCall::Auth::bearer);
        if (reply.status != 200)
            co_return std::nullopt;
        const auto answer = BackendCall::decode(reply.body);
        if (answer.is_object() && answer.contains("session_id") &&
            answer["session_id"].is_number_integer())
            co_return answer["session_id"].get<qint64>();
        co_return std::nullopt;
    } catch (const std::exception& e) {
        qCDebug(lcAccount).noquote() << "startVpnSession error: " + failureText(e);
        co_return std::nullopt;
    }
}

// True means status 200 and nothing more, as the body is not read. False covers both a refusal and
// a failed exchange.
QCoro::Task<bool> APIs::endVpnSession(qint64 sessionId, qint64 duration, qint64 upload,
                                      qint64 download)
{
    try {
        nlohmann::ordered_json body;
        body["session_id"] = sessionId;
        body["duration"] = duration;
        body["upload"] = upload;
        body["download"] = download;
        const BackendReply reply = co_await BackendCall::postJson(QStringLiteral("vpn-session/end"),
                                                                  body, BackendCall::Auth::bearer);
        co_return reply.status == 200;
    } catch (const std::exception& e) {
        qCDebug(lcAccount).noquote() << "endVpnSession error: " + failureText(e);
        co_return false;
    }
}

// Sends the running totals, not the change since the last report, so a repeated call sends the
// same figures again. They travel under the keys that checkSubscription reads back. A stored user
// without an email is skipped.
QCoro::Task<> APIs::storeDataUsage()
{
    const UserModel user = Pref::userModel();
    if (!user.email)
        co_return;
    const BackendCall::Fields fields{
        {QStringLiteral("user_id"), user.id},
        {QStringLiteral("data_use"), QString::number(Pref::totalDataUsage())},
        {QStringLiteral("time_duration"), QString::number(Pref::totalConnectionTime())}};
    co_await postUsageForm(QStringLiteral("save-data"), fields, "Error save data to server: ");
}

QCoro::Task<> APIs::updateUserStatus(bool active)
{
    if (!Pref::isLoggedIn())
        co_return;
    const BackendCall::Fields fields{
        {QStringLiteral("user_id"), Pref::userModel().id},
        {QStringLiteral("active"), active ? QStringLiteral("1") : QStringLiteral("0")}};
    co_await postUsageForm(QStringLiteral("user-active"), fields, "updateUserStatus error: ");
}

// The path and fields are copied into the coroutine frame, but failure stays a bare pointer and
// must outlive the wait, as the string literals passed by both callers do.
QCoro::Task<> APIs::postUsageForm(QString path, QList<QPair<QString, QString>> fields,
                                  const char* failure)
{
    QPointer<APIs> self(this);
    setLoading(true);
    try {
        const BackendReply reply = co_await BackendCall::postForm(path, fields);
        // The body is decoded only for the log. qCDebug skips its arguments while the category is
        // off, so a malformed body shows up only with debug output on, and then ends in the
        // handler below.
        if (reply.status == 200) {
            // Whatever it says, the flag is cleared below.
            qCDebug(lcAccount).noquote()
                << QString::fromStdString(BackendCall::decode(reply.body).dump());
        } else {
            qCDebug(lcAccount).noquote() << QString::fromUtf8(reply.reason);
            qCDebug(lcAccount).noquote() << "Request failed with status: " << reply.status;
        }
    } catch (const std::exception& e) {
        qCDebug(lcAccount).noquote() << QString::fromUtf8(failure) + failureText(e);
    }
    if (self)
        setLoading(false);
}

QString APIs::getDeviceId()
{
    const std::optional<std::string> id = DeviceInfo::machineId();
    if (!id)
        throw std::runtime_error("the machine identifier cannot be read");
    return QString::fromStdString(*id);
}

QString APIs::getDeviceName()
{
    return QString::fromStdString(DeviceInfo::accountName());
}

// Slots connected directly to vpnListChanged have run by the time changed() goes out.
void APIs::syncVpnListFromClash(const std::vector<std::shared_ptr<ClashProxy>>& nodes)
{
    emit vpnListChanged(nodes);
    emit changed();
}
