/*
 * Lets a second start hand its arguments to the copy already running, over a local socket named
 * after the store's folder. nameFor() gives both sides the same name; askToShow() is the blocking
 * asking side, while the constructor and serve() answer from the event loop. A request is gathered
 * up to its closing empty line, answered with one line, and then emitted as showRequested().
 */
#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <memory>

namespace {

// A request: "show", then one argument a line (UTF-8), then an empty line.
// The answer: "shown".
const QByteArray showLine = QByteArrayLiteral("show");
const QByteArray shownLine = QByteArrayLiteral("shown");

#ifdef Q_OS_WIN
// The user a process runs as: its TOKEN_USER, in `buffer`.
bool processUser(HANDLE process, std::unique_ptr<char[]>& buffer)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return false;
    // The first call has no buffer and only reports the size needed, since the length of a SID
    // varies.
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The Sid pointer in TOKEN_USER points into this same buffer, so the caller must keep it alive
    // while comparing.
    buffer = std::make_unique<char[]>(size);
    const bool read = size > 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    CloseHandle(token);
    return read;
}
#endif

// Pipe names are the machine's and /tmp everyone's: whoever answers must be
// this user, or a squatter would swallow every start.
bool peerIsThisUser(const QLocalSocket& socket)
{
#ifdef Q_OS_WIN
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(socket.socketDescriptor()), &pid))
        return false;
    HANDLE server = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!server)
        return false;
    std::unique_ptr<char[]> theirs;
    std::unique_ptr<char[]> ours;
    const bool read = processUser(server, theirs) && processUser(GetCurrentProcess(), ours);
    CloseHandle(server);
    return read && EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.get())->User.Sid,
                            reinterpret_cast<TOKEN_USER*>(ours.get())->User.Sid);
#else
    // The kernel supplies these credentials, not the peer. For a connecting socket they are those
    // the listener had when it called listen().
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                      &length) == 0 &&
           peer.uid == geteuid();
#endif
}

} // namespace

QString SingleInstance::nameFor(const QString& folder)
{
    const QByteArray path = QDir(folder).absolutePath().toUtf8();
    const QByteArray digest = QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex();
    // 24 hex digits are 12 bytes of the digest, giving a 31-character name. It stays short because
    // Linux limits the whole socket path to 108 bytes.
    const QString name = QStringLiteral("lumora-") + QString::fromLatin1(digest.left(24));
#ifdef Q_OS_WIN
    return name;
#else
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)).filePath(name);
#endif
}

bool SingleInstance::askToShow(const QString& name, const QStringList& arguments,
                               std::chrono::milliseconds limit)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    const int wait = static_cast<int>(limit.count());
    // The user check comes before the first write, so a foreign listener never sees the arguments.
    if (!socket.waitForConnected(wait) || !peerIsThisUser(socket))
        return false;
#ifdef Q_OS_WIN
    // The window to raise is another process's: this one, in front now,
    // lends it the right.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    QByteArray request = showLine + '\n';
    for (const QString& argument : arguments) {
        const QByteArray line = argument.toUtf8().replace('\n', ' ') + '\n';
        // An empty argument would read as the closing empty line. The extra 1 keeps room for that
        // final newline: after "show" and its newline, 5 bytes, one argument may take 16378 bytes
        // with its own newline. One that is too long is skipped, and shorter ones after it can
        // still fit.
        if (argument.isEmpty() || request.size() + line.size() + 1 > maxRequestBytes)
            continue;
        request += line;
    }
    request += '\n';
    socket.write(request);
    if (!socket.waitForBytesWritten(wait))
        return false;
    QByteArray answer;
    // The answer may arrive in pieces. The 64-byte bound stops a listener that never sends a
    // newline.
    while (!answer.contains('\n') && answer.size() < 64 && socket.waitForReadyRead(wait))
        answer += socket.read(64);
    return answer.startsWith(shownLine + '\n');
}

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent)
{
    // Only this user may connect (the socket file's mode, the pipe's access).
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    // A crashed copy leaves its socket file behind, and listen() refuses a name in use. If the
    // second attempt fails too, only isListening() tells.
    if (!_server.listen(name)) {
        QLocalServer::removeServer(name);
        _server.listen(name);
    }
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is drained.
        while (QLocalSocket* peer = _server.nextPendingConnection())
            serve(peer);
    });
}

void SingleInstance::serve(QLocalSocket* peer)
{
    // An orderly close and abort() both end in this signal, which frees the peer. deleteLater is
    // needed because the peer is still emitting. The timer below has the peer as its context and
    // goes with it.
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    // A peer that says nothing is dropped.
    QTimer::singleShot(5000, peer, [peer] { peer->abort(); });
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // A request can come in several reads, so the part received so far is kept on the peer
        // itself.
        QByteArray request = peer->property("request").toByteArray();
        // Reads at most one byte past the limit, enough to detect an oversized request without
        // storing it. With 16000 bytes held, up to 385 more are taken.
        request += peer->read(maxRequestBytes + 1 - request.size());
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
        // Splitting "show", "a" and the closing empty line yields two empty pieces at the end,
        // which are skipped.
        for (qsizetype i = 1; i < lines.size(); ++i)
            if (!lines[i].isEmpty())
                arguments.append(QString::fromUtf8(lines[i]));
        peer->write(shownLine + '\n');
        peer->flush();
        peer->disconnectFromServer();
        // Emitted after the answer is sent, since directly connected slots run inside this call
        // and the asking copy is waiting.
        emit showRequested(arguments);
    });
}
