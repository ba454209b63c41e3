#pragma once

#include "models/plan_model.h"
#include "services/apis.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <memory>

#include <QCoroTask>

// The plan purchase: the plans on sale (status 1 with a type, in the
// server's order), the chosen type and plan, the continue button's steps,
// and the active plan read from the preferences at each redraw.
class SubscriptionScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The plan list is being fetched.
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // The distinct types on sale, gold before premium.
    Q_PROPERTY(QStringList types READ types NOTIFY changed)
    Q_PROPERTY(QString chosenType READ chosenType NOTIFY changed)
    // Whether anything is on sale at all.
    Q_PROPERTY(bool hasPlans READ hasPlans NOTIFY changed)
    // The plans of the chosen type, as the tiles show them: id, label,
    // bonus ("" without), price, struckPrice ("" when none is shown).
    Q_PROPERTY(QVariantList shownPlans READ shownPlans NOTIFY changed)
    // The chosen plan's id, -1 when none.
    Q_PROPERTY(qint64 chosenPlanId READ chosenPlanId NOTIFY changed)
    // The green panel: shown while the stored account is premium.
    Q_PROPERTY(bool isPremium READ isPremium NOTIFY changed)
    // "" without a stored plan type.
    Q_PROPERTY(QString currentPlanLabel READ currentPlanLabel NOTIFY changed)
    Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
    // A purchase is under way or waits on its notice.
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    explicit SubscriptionScreenState(QObject* parent = nullptr);

    bool busy() const { return _busy; }
    bool loading() const { return _loading; }
    QStringList types() const;
    QString chosenType() const { return _chosenType; }
    bool hasPlans() const { return !_plans.isEmpty(); }
    QVariantList shownPlans() const;
    qint64 chosenPlanId() const { return _chosen ? _chosen->id : -1; }
    bool isPremium() const;
    QString currentPlanLabel() const;
    QString expiryText() const;

    Q_INVOKABLE void chooseType(const QString& type);
    Q_INVOKABLE void choosePlan(qint64 id);
    Q_INVOKABLE void pressContinue();
    // The view's answer to noticeRequested: true when closed by its button.
    // A screen that goes with its notice open buys nothing.
    Q_INVOKABLE void closeNotice(bool byButton);
    // The screen stops being the one on top: a purchase answered later
    // closes nothing (what is on top now is another screen).
    Q_INVOKABLE void leave();
    Q_INVOKABLE static QString typeLabel(const QString& type);

    // "March 5, 2026" gives "2026年3月5日" in Chinese; unchanged otherwise,
    // or without a space.
    static QString formatExpiryDate(const QString& expireDate, bool chinese);
    static bool chinese();

signals:
    void changed();
    // A notice with one button; answer with closeNotice.
    void noticeRequested(const QString& text);

private:
    // What the open notice leads to once closed.
    enum class Notice { informOnly, buyIfConfirmed };

    QCoro::Task<> _loadData();
    void _askFirst(Notice notice, const QString& text);
    QCoro::Task<> _purchase(PlanModel plan, QString userId);
    void _setBusy(bool busy);

    QList<PlanModel> _plans;
    std::optional<PlanModel> _chosen;
    QString _chosenType = QStringLiteral("gold");
    bool _loading = true;
    bool _busy = false;
    std::optional<Notice> _notice;
    PlanModel _noticePlan;
    std::unique_ptr<APIs> _purchaseApis;
};
