#include "freedesktop_notifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNotifier, "lumora.notifier")

struct FreedesktopNotifier::Shown {
    uint lastId = 0;
    bool warned = false;
    // Whether the service reads the body as markup (its "body-markup"
    // capability); unknown until it has said.
    std::optional<bool> markup;

    void warnOnce(const QString& why)
    {
        // Sets the flag and reads its old value in one step. It is never reset, so a later failure
        // of another kind stays silent too.
        if (std::exchange(warned, true))
            return;
        qCWarning(lcNotifier).noquote() << "desktop notifications unavailable:" << why;
    }
};

namespace {

QDBusMessage callOf(const QString& method)
{
    return QDBusMessage::createMethodCall(QString::fromLatin1(FreedesktopNotifier::service),
                                          QString::fromLatin1(FreedesktopNotifier::path),
                                          QString::fromLatin1(FreedesktopNotifier::service),
                                          method);
}

// Parented to the application so a reply that never comes is freed with it.
template <typename Answered>
void whenAnswered(const QDBusConnection& bus, const QDBusMessage& call, Answered answered)
{
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [answered = std::move(answered)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         answered(*finished);
                     });
}

} // namespace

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
    const QDBusConnection bus =
        _connectionName ? QDBusConnection(*_connectionName) : QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        _shown->warnOnce(QStringLiteral("no session bus"));
        return;
    }
    if (_shown->markup) {
        notify(bus, _shown, title, body);
        return;
    }
    // A service that takes markup would read a body's "<" or "&" as markup
    // (a link, an image to load); one that does not shows escapes as they
    // are. The service is asked once.
    // What was asked for is shown, even once the notifier is gone.
    whenAnswered(bus, callOf(QStringLiteral("GetCapabilities")),
                 [bus, shown = _shown, title, body](const QDBusPendingCall& call) {
                     const QDBusPendingReply<QStringList> reply = call;
                     // A service that does not say is asked again next time;
                     // meanwhile the body is escaped, as if it read markup.
                     if (!reply.isError())
                         shown->markup = reply.value().contains(QStringLiteral("body-markup"));
                     notify(bus, shown, title, body);
                 });
}

void FreedesktopNotifier::notify(const QDBusConnection& bus, const std::shared_ptr<Shown>& shown,
                                 const QString& title, const QString& body)
{
    QDBusMessage call = callOf(QStringLiteral("Notify"));
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral("lumora")},
        {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}, // normal
    };
    call << QStringLiteral("Lumora") << shown->lastId << QStringLiteral("lumora") << title
         << (shown->markup.value_or(true) ? body.toHtmlEscaped() : body) << QStringList() << hints
         << -1;
    whenAnswered(bus, call, [weak = std::weak_ptr(shown)](const QDBusPendingCall& answer) {
        const QDBusPendingReply<uint> reply = answer;
        const std::shared_ptr<Shown> kept = weak.lock();
        if (!kept)
            return;
        if (reply.isError())
            kept->warnOnce(reply.error().message());
        else
            kept->lastId = reply.value();
    });
}
