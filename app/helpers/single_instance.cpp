#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QTimer>

namespace {

// A request: "show", then one argument a line (UTF-8), then an empty line.
// The answer: "shown".
const QByteArray showLine = QByteArrayLiteral("show");
const QByteArray shownLine = QByteArrayLiteral("shown");

} // namespace

QString SingleInstance::nameFor(const QString& folder)
{
    const QByteArray path = QDir(folder).absolutePath().toUtf8();
    const QByteArray digest = QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex();
    return QStringLiteral("lumora-") + QString::fromLatin1(digest.left(24));
}

bool SingleInstance::askToShow(const QString& name, const QStringList& arguments,
                               std::chrono::milliseconds limit)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    const int wait = static_cast<int>(limit.count());
    if (!socket.waitForConnected(wait))
        return false;
    QByteArray request = showLine + '\n';
    for (const QString& argument : arguments)
        if (!argument.isEmpty())
            request += argument.toUtf8().replace('\n', ' ') + '\n';
    request += '\n';
    socket.write(request.left(maxRequestBytes));
    if (!socket.waitForBytesWritten(wait))
        return false;
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < 64 && socket.waitForReadyRead(wait))
        answer += socket.readAll();
    return answer.startsWith(shownLine + '\n');
}

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent)
{
    // Only this user may connect (the socket file's mode, the pipe's access).
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server.listen(name)) {
        QLocalServer::removeServer(name);
        _server.listen(name);
    }
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = _server.nextPendingConnection())
            serve(peer);
    });
}

void SingleInstance::serve(QLocalSocket* peer)
{
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    // A peer that says nothing is dropped.
    QTimer::singleShot(5000, peer, [peer] { peer->abort(); });
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        QByteArray request = peer->property("request").toByteArray() + peer->readAll();
        if (request.size() > maxRequestBytes) {
            peer->abort();
            return;
        }
        peer->setProperty("request", request);
        if (!request.endsWith("\n\n"))
            return;
        QList<QByteArray> lines = request.split('\n');
        if (lines.value(0) != showLine) {
            peer->abort();
            return;
        }
        QStringList arguments;
        for (qsizetype i = 1; i < lines.size(); ++i)
            if (!lines[i].isEmpty())
                arguments.append(QString::fromUtf8(lines[i]));
        peer->write(shownLine + '\n');
        peer->flush();
        peer->disconnectFromServer();
        emit showRequested(arguments);
    });
}
