#pragma once

#include "models/clash_proxy.h"
#include "models/plan_model.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The backend's account, settings, plan, purchase and session calls, each
// one exchange (no retry). One shared instance lives in the locator (its
// onInit fetches the settings and refreshes the account); other instances
// are made for a single call. Tokens and passwords are never logged.
class APIs : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
public:
    explicit APIs(QObject* parent = nullptr);

    bool loading() const { return _loading; }

    // Runs `call` on a short-lived instance without waiting; the instance
    // goes when the call ends.
    static void detached(std::function<QCoro::Task<>(APIs&)> call, const char* what);

    void onInit();
    // Refreshes the stored account from the backend.
    QCoro::Task<> checkSubscription();
    // Fetches the service settings into the preferences.
    QCoro::Task<> loadData();
    // Empty on any failure.
    QCoro::Task<QList<PlanModel>> fetchPlans();
    QCoro::Task<> subscriptionSuccess(QString deviceCount, QString totalDays, QString orderId,
                                      QString title, QString planType, QString storedPlanType,
                                      QString price, QString priceType, QString userId);

    // The backend session of a connection: its id, or none.
    QCoro::Task<std::optional<qint64>> startVpnSession(qint64 configId);
    QCoro::Task<bool> endVpnSession(qint64 sessionId, qint64 duration, qint64 upload,
                                    qint64 download);
    // Reports the account's usage totals.
    QCoro::Task<> storeDataUsage();
    QCoro::Task<> updateUserStatus(bool active);

    // The identity sent with sign-in and registration. getDeviceId throws
    // std::runtime_error when the machine identifier cannot be read at all.
    static QString getDeviceId();
    static QString getDeviceName();

    // Keeps no list: the listeners read the nodes from the configuration.
    void syncVpnListFromClash(const std::vector<std::shared_ptr<ClashProxy>>& nodes);

signals:
    void changed();
    void vpnListChanged(const std::vector<std::shared_ptr<ClashProxy>>& nodes);

private:
    void setLoading(bool loading);
    // A purchase not recorded closes the screen that asked for it, while
    // that screen (the owner of the instance) is still there.
    static void closeRefusedPurchase(const QPointer<APIs>& self);
    // The "save-data" and "user-active" forms share their answer handling.
    QCoro::Task<> postUsageForm(QString path, QList<QPair<QString, QString>> fields,
                                const char* failure);

    bool _loading = false;
};
