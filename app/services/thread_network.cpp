#include "thread_network.h"

#include "awaited_reply.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>

#include <array>
#include <utility>

namespace {

constexpr std::size_t kinds = 2;

QNetworkAccessManager* newManager(ThreadNetwork::Kind kind, QObject* parent)
{
    auto* manager = new QNetworkAccessManager(parent);
    switch (kind) {
    case ThreadNetwork::Kind::account:
        manager->setProxy(QNetworkProxy::NoProxy);
        break;
    case ThreadNetwork::Kind::node:
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        AwaitedReply::directForLoopback(*manager);
        // A connection opened ahead comes with a reply nobody holds.
        QObject::connect(manager, &QNetworkAccessManager::finished, manager,
                         [](QNetworkReply* reply) {
                             if (reply->url().scheme().startsWith(QLatin1String("preconnect")))
                                 reply->deleteLater();
                         });
        break;
    }
    return manager;
}

// What it has under way ends on it; it goes with the last of its replies.
void retire(QNetworkAccessManager* manager)
{
    const auto goIfIdle = [manager] {
        if (manager->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly).isEmpty())
            manager->deleteLater();
    };
    for (QNetworkReply* reply : manager->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly))
        QObject::connect(reply, &QObject::destroyed, manager, goIfIdle, Qt::QueuedConnection);
    goIfIdle();
}

std::array<QPointer<QNetworkAccessManager>, kinds> applicationManagers;

// Plain pointers, released by the thread itself: a thread_local with a
// destructor would have the C++ runtime track the thread, and on Windows its
// tracking key is deleted as the process ends, where it hangs for good once
// such a thread has run (a close after a logout never ended).
thread_local std::array<QNetworkAccessManager*, kinds> threadManagers{};

} // namespace

QNetworkAccessManager& ThreadNetwork::get(Kind kind)
{
    const auto index = static_cast<std::size_t>(kind);
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread()) {
        if (!threadManagers[index])
            threadManagers[index] = newManager(kind, nullptr);
        return *threadManagers[index];
    }
    QPointer<QNetworkAccessManager>& manager = applicationManagers[index];
    if (!manager)
        manager = newManager(kind, application);
    return *manager;
}

void ThreadNetwork::renew()
{
    for (QPointer<QNetworkAccessManager>& manager : applicationManagers)
        if (manager)
            retire(std::exchange(manager, nullptr));
}

void ThreadNetwork::release()
{
    for (QNetworkAccessManager*& manager : threadManagers)
        delete std::exchange(manager, nullptr);
}
