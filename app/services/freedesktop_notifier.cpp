/*
 * Sends each notification as an asynchronous Notify call and keeps the id from the reply, so that
 * the next call can name the notification it replaces. That id and the warning flag live in a
 * shared Shown, which the reply handlers hold only weakly. A second show before the first reply
 * still goes out with the older id.
 */
#include "freedesktop_notifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNotifier, "lumora.notifier")

struct FreedesktopNotifier::Shown {
    // Zero tells the service to replace nothing.
    uint lastId = 0;
    bool warned = false;

    void warnOnce(const QString& why)
    {
        // Sets the flag and reads its old value in one step. It is never reset, so a later failure
        // of another kind stays silent too.
        if (std::exchange(warned, true))
            return;
        qCWarning(lcNotifier).noquote() << "desktop notifications unavailable:" << why;
    }
};

FreedesktopNotifier::FreedesktopNotifier()
    : _shown(std::make_shared<Shown>())
{}

FreedesktopNotifier::FreedesktopNotifier(const QString& connectionName)
    : _connectionName(connectionName)
    , _shown(std::make_shared<Shown>())
{}

FreedesktopNotifier::~FreedesktopNotifier() = default;

void FreedesktopNotifier::show(const QString& title, const QString& body)
{
    // Looks up an existing connection by name; an unknown name gives one that is not connected and
    // ends in the warning.
    const QDBusConnection bus =
        _connectionName ? QDBusConnection(*_connectionName) : QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        _shown->warnOnce(QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                       QString::fromLatin1(service), QStringLiteral("Notify"));
    // The urgency must travel as a D-Bus byte, hence uchar; a plain int would be sent as another
    // type.
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral("lumora")},
        {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}, // normal
    };
    // The order and types must match the Notify signature, which is why lastId is a uint. The
    // final -1 leaves the display time to the service.
    call << QStringLiteral("Lumora") << _shown->lastId << QStringLiteral("lumora") << title << body
         << QStringList() << hints << -1;
    // Parented to the application so a reply that never comes is freed with it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [weak = std::weak_ptr(_shown)](QDBusPendingCallWatcher* finished) {
                         // Comes first so that every return below frees the watcher, and is
                         // deferred because the watcher is still emitting its signal.
                         finished->deleteLater();
                         const QDBusPendingReply<uint> reply = *finished;
                         const std::shared_ptr<Shown> shown = weak.lock();
                         if (!shown)
                             return;
                         if (reply.isError())
                             shown->warnOnce(reply.error().message());
                         else
                             shown->lastId = reply.value();
                     });
}
