#include "thread_network.h"

#include "awaited_reply.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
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
        break;
    }
    return manager;
}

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
    static std::array<QPointer<QNetworkAccessManager>, kinds> managers;
    if (!managers[index])
        managers[index] = newManager(kind, application);
    return *managers[index];
}

void ThreadNetwork::release()
{
    for (QNetworkAccessManager*& manager : threadManagers)
        delete std::exchange(manager, nullptr);
}
