/*
 * Fetches the plans once at construction, keeps those that can be sold, and takes the user from a
 * chosen plan to a recorded purchase. pressContinue() either buys at once through _purchase() or
 * raises a notice through _askFirst(), whose answer comes back in closeNotice(). The busy flag
 * covers both the open notice and the running purchase. Account details are not cached: they are
 * read from the preferences at each call, so `changed` has to be emitted before the views show new
 * ones.
 */
#include "subscription_screen_state.h"

#include "controllers/home_controller.h"
#include "controllers/language_controller.h"
#include "helpers/fire_and_forget.h"
#include "helpers/locator.h"
#include "helpers/my_dialogs.h"
#include "helpers/navigator.h"
#include "helpers/pref.h"
#include "services/apis.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QLoggingCategory>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>

Q_LOGGING_CATEGORY(lcSubscription, "lumora.subscription")

SubscriptionScreenState::SubscriptionScreenState(QObject* parent)
    : QObject(parent)
{
    LanguageController::registerOnce();
    fireAndForget(_loadData(), "loading the plans");
}

QCoro::Task<> SubscriptionScreenState::_loadData()
{
    // The screen may be destroyed while the fetch is under way; no member may be touched after the
    // await until this pointer is tested.
    QPointer<SubscriptionScreenState> self(this);
    APIs apis;
    const QList<PlanModel> fetched = co_await apis.fetchPlans();
    if (!self)
        co_return;
    // A tile is chosen by its plan's id: a repeated id would make one tap
    // choose (and buy) another plan, so only its first plan is offered. So
    // is a plan of no days, or of more than fit.
    QList<PlanModel> onSale;
    QSet<qint64> ids;
    for (const PlanModel& plan : fetched) {
        const std::optional<qint64> days = plan.totalDays();
        // An id is recorded only once its plan passes the other tests, so a plan with status 0 and
        // id 7 does not keep out a later valid plan with id 7. The accepted plans have both a type
        // and a day count, which lets later code dereference them unchecked.
        if (plan.status == 1 && plan.type && days && *days > 0 && !ids.contains(plan.id)) {
            ids.insert(plan.id);
            onSale.append(plan);
        }
    }
    if (!onSale.isEmpty())
        _plans = onSale;
    QStringList seen;
    for (const PlanModel& plan : std::as_const(_plans))
        if (!seen.contains(*plan.type))
            seen.append(*plan.type);
    // Moves the choice to a type that has plans: with only premium on sale, the initial "gold"
    // becomes "premium", else no tile would show. A type that is on sale stays chosen.
    if (!seen.isEmpty() && !seen.contains(_chosenType))
        _chosenType = seen.first();
    _loading = false;
    emit changed();
}

QStringList SubscriptionScreenState::types() const
{
    QStringList present;
    for (const PlanModel& plan : _plans)
        if (!present.contains(*plan.type))
            present.append(*plan.type);
    QStringList tabs;
    // With one type there is nothing to switch between, so the tab list is empty, while hasPlans()
    // still tells whether plans exist.
    if (present.size() < 2)
        return tabs;
    for (const char* type : {"gold", "premium"})
        if (present.contains(QLatin1String(type)))
            tabs.append(QString::fromLatin1(type));
    return tabs;
}

QVariantList SubscriptionScreenState::shownPlans() const
{
    QVariantList tiles;
    for (const PlanModel& plan : _plans) {
        if (plan.type != _chosenType)
            continue;
        // The prices are compared as text. A price of "30.00" with a discount price of "25.00"
        // shows ¥25.00 beside a struck ¥30.00; equal texts, or a price of "0.00", leave the struck
        // price empty.
        const bool struck = plan.price != plan.discountPrice && plan.price != QLatin1String("0.00");
        tiles.append(QVariantMap{
            {QStringLiteral("id"), plan.id},
            {QStringLiteral("label"), plan.displayLabel()},
            {QStringLiteral("bonus"), plan.bonusLabel().value_or(QString())},
            {QStringLiteral("price"), QStringLiteral("¥") + plan.discountPrice},
            {QStringLiteral("struckPrice"), struck ? QStringLiteral("¥") + plan.price : QString()},
        });
    }
    return tiles;
}

bool SubscriptionScreenState::isPremium() const
{
    return Pref::isPremium();
}

QString SubscriptionScreenState::currentPlanLabel() const
{
    const std::optional<QString> type = Pref::userModel().planType;
    return type ? typeLabel(*type) : QString();
}

QString SubscriptionScreenState::expiryText() const
{
    return formatExpiryDate(Pref::userModel().expireDate, chinese());
}

void SubscriptionScreenState::chooseType(const QString& type)
{
    _chosenType = type;
    emit changed();
}

void SubscriptionScreenState::choosePlan(qint64 id)
{
    // Keeps a copy of the plan, not a reference into the list. An id that matches nothing leaves
    // the earlier choice standing.
    for (const PlanModel& plan : std::as_const(_plans))
        if (plan.id == id)
            _chosen = plan;
    emit changed();
}

bool SubscriptionScreenState::chinese()
{
    // Tests the default locale's language prefix, so "zh_CN" and "zh_TW" both count.
    return QLocale().name().startsWith(QLatin1String("zh"));
}

QString SubscriptionScreenState::typeLabel(const QString& type)
{
    // Any type other than "gold" gets the premium label.
    const bool gold = type == QLatin1String("gold");
    if (chinese())
        return gold ? QStringLiteral("黄金会员") : QStringLiteral("高级会员");
    return gold ? QStringLiteral("Gold") : QStringLiteral("Premium");
}

QString SubscriptionScreenState::formatExpiryDate(const QString& expireDate, bool chinese)
{
    if (expireDate.isEmpty() || !chinese)
        return expireDate;
    const QStringList parts = expireDate.split(QLatin1Char(' '));
    if (parts.size() < 2)
        return expireDate;
    static const QStringList months{
        QStringLiteral("January"), QStringLiteral("February"), QStringLiteral("March"),
        QStringLiteral("April"),   QStringLiteral("May"),      QStringLiteral("June"),
        QStringLiteral("July"),    QStringLiteral("August"),   QStringLiteral("September"),
        QStringLiteral("October"), QStringLiteral("November"), QStringLiteral("December")};
    QString month = QString(parts[0]).remove(QLatin1Char(','));
    // "March" is at index 2 and becomes "3月"; a month that is not a full English name, such as
    // "Mar", stays as written.
    if (const qsizetype index = months.indexOf(month); index >= 0)
        month = QStringLiteral("%1月").arg(index + 1);
    const QString day = QString(parts[1]).remove(QLatin1Char(','));
    const QString year = parts.size() > 2 ? parts[2] : QString();
    return year + QStringLiteral("年") + month + day + QStringLiteral("日");
}

void SubscriptionScreenState::pressContinue()
{
    // One purchase at a time: a second press (a double click, or a screen
    // reader while the notice is open) does nothing until the first ends.
    if (_busy)
        return;
    if (!_chosen) {
        MyDialogs::error(QStringLiteral("Please select a plan"));
        return;
    }
    const UserModel user = Pref::userModel();
    if (!user.isSignedIn()) {
        Navigator::instance().open(QString::fromLatin1(Navigator::signInRoute));
        return;
    }
    // Only a change of type raises a notice. A premium holder choosing gold is merely informed, a
    // gold holder choosing premium can confirm and buy, and other combinations, such as gold
    // again, go straight to the purchase.
    const QString current = user.planTypeText();
    const QString next = _chosen->type.value_or(QStringLiteral("gold"));
    if (current == QLatin1String("premium") && next == QLatin1String("gold")) {
        _askFirst(Notice::informOnly, qtTrId("premium_holder_gold_warning"));
        return;
    }
    if (current == QLatin1String("gold") && next == QLatin1String("premium")) {
        _askFirst(Notice::buyIfConfirmed, qtTrId("gold_holder_premium_warning"));
        return;
    }
    fireAndForget(_purchase(*_chosen, user.id), "buying a plan");
}

void SubscriptionScreenState::_askFirst(Notice notice, const QString& text)
{
    _notice = notice;
    // The plan is copied here, so a tile chosen while the notice is open does not alter what the
    // confirmation buys.
    _noticePlan = *_chosen;
    _setBusy(true);
    emit noticeRequested(text);
}

void SubscriptionScreenState::closeNotice(bool byButton)
{
    if (!_notice)
        return;
    // Emptying _notice first makes each notice count once: a second close finds none and returns
    // before it could buy again. Busy is cleared here for the paths that buy nothing; _purchase()
    // sets it again for itself.
    const Notice notice = *std::exchange(_notice, std::nullopt);
    _setBusy(false);
    if (notice == Notice::buyIfConfirmed && byButton)
        fireAndForget(_purchase(_noticePlan, Pref::userModel().id), "buying a plan");
}

void SubscriptionScreenState::leave()
{
    // Dropping the object also ends its `changed` connection, and _purchase() then finds a
    // different pointer and shows no error.
    _purchaseApis.reset();
}

void SubscriptionScreenState::_setBusy(bool busy)
{
    _busy = busy;
    emit changed();
}

QCoro::Task<> SubscriptionScreenState::_purchase(PlanModel plan, QString userId)
{
    QPointer<SubscriptionScreenState> self(this);
    _setBusy(true);
    // Clears busy on success and on failure alike, and leaves a destroyed screen alone. Without it
    // a failed purchase would block pressContinue() for good.
    const auto done = qScopeGuard([self] {
        if (self)
            self->_setBusy(false);
    });
    const QString type = plan.type.value_or(QStringLiteral("gold"));
    // Identifies this purchase's APIs object after the await. It is only compared, never
    // dereferenced, since leave() may have destroyed the object by then.
    const APIs* called = nullptr;
    try {
        // Kept beyond the call: the account refresh a recorded purchase
        // starts reports on it, and the panel redraws with what it stored.
        auto apis = std::make_unique<APIs>();
        connect(apis.get(), &APIs::changed, this, &SubscriptionScreenState::changed);
        APIs& call = *apis;
        called = &call;
        _purchaseApis = std::move(apis);
        co_await call.subscriptionSuccess(
            QString::number(plan.device), QString::number(*plan.totalDays()),
            QString::number(QDateTime::currentMSecsSinceEpoch()), type, type, type,
            plan.discountPrice, QString::number(plan.priceType), userId);
        // The new plan asks for a node configuration again, whether or not
        // this screen is still shown.
        if (HomeController* home = Locator::find<HomeController>())
            fireAndForget(home->initClashConfig(), "preparing a node after the purchase");
    } catch (const std::exception& e) {
        const QString failure =
            QStringLiteral("Subscription error: ") + QString::fromUtf8(e.what());
        // Logged even when the user has left, as the dialog below is then skipped.
        qCWarning(lcSubscription).noquote() << failure;
        // No answer, or one that is not one: said on the screen, which stays
        // for another try (unless the user has left it).
        if (self && _purchaseApis.get() == called)
            MyDialogs::error(failure);
    }
}
