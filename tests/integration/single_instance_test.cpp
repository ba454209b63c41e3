#include "helpers/single_instance.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>

#include <csignal>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

// The local socket between a second copy and the running one. The asking
// side blocks (it runs before any event loop), so it asks from a thread of
// its own here while the running side serves on the test's loop.
class SingleInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void aSecondCopyHandsOverItsArguments();
    void nobodyOrSomethingElseAnswering_data();
    void nobodyOrSomethingElseAnswering();
    void requestsThatAreNotOneAreDropped_data();
    void requestsThatAreNotOneAreDropped();
    void manyArgumentsStillHandOver();
    void aDeadCopysSocketIsReplaced();
    void anotherUsersListenerIsNotAsked();
    void eachStoreHasItsOwnNameOnlyItsUserReaches();

private:
    // The lambda copies the name and arguments, so the thread does not touch the test object.
    // launch::async matters: a deferred call would not run until get, and outcome would never see
    // it ready. Keep the returned future, as its destructor waits for the thread.
    std::future<bool> ask(QStringList arguments = {}, std::chrono::milliseconds limit = 2s)
    {
        return std::async(std::launch::async, [name = _name, arguments, limit] {
            return SingleInstance::askToShow(name, arguments, limit);
        });
    }
    // Serves until `answer` is ready; false when it never came.
    static bool outcome(std::future<bool>& answer)
    {
        // qWaitFor handles events while it polls, which lets the listener on this thread answer.
        // The 10 seconds must stay above the limit given to ask. get is reached only once the
        // result is ready, so it cannot block the loop.
        return QTest::qWaitFor(
                   [&answer] { return answer.wait_for(0s) == std::future_status::ready; },
                   10'000) &&
               answer.get();
    }

    QString _name;
};

void SingleInstanceTest::init()
{
    // init also runs before each data row, so the counter gives every row its own socket, and the
    // process id keeps test programs running side by side apart.
    static int run = 0;
    _name = SingleInstance::nameFor(
        QStringLiteral("/stores/test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++run));
}

void SingleInstanceTest::aSecondCopyHandsOverItsArguments()
{
    SingleInstance running(_name);
    QVERIFY(running.isListening());
    QSignalSpy shown(&running, &SingleInstance::showRequested);
    // Three arguments go in and two come out: the empty one is dropped, and the line break inside
    // the last becomes a space.
    auto answer = ask({QStringLiteral("--flag"), QString(), QStringLiteral("两行\n合一")});
    QVERIFY(outcome(answer));
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0][0].toStringList(),
             (QStringList{QStringLiteral("--flag"), QStringLiteral("两行 合一")}));
}

void SingleInstanceTest::manyArgumentsStillHandOver()
{
    // More than a request holds: those that fit go, the rest are left out.
    SingleInstance running(_name);
    QSignalSpy shown(&running, &SingleInstance::showRequested);
    QStringList arguments;
    // 40 arguments of 1000 characters make 40,000 bytes. Neighbours use different letters, so one
    // left out in the middle would show in the comparison.
    for (int i = 0; i < 40; ++i)
        arguments.append(QString(1000, QLatin1Char('a' + i % 26)));
    auto answer = ask(arguments);
    QVERIFY(outcome(answer));
    QCOMPARE(shown.size(), 1);
    const QStringList received = shown[0][0].toStringList();
    // What arrives must be an unbroken run from the start, in order. An empty list would pass this
    // too, which is why a minimum is checked next.
    QCOMPARE(received, arguments.mid(0, received.size()));
    QVERIFY(received.size() >= 15);
}

void SingleInstanceTest::nobodyOrSomethingElseAnswering_data()
{
    QTest::addColumn<QByteArray>("other"); // what a listener of another kind does
    QTest::newRow("nobody listening") << QByteArray();
    // "silent" is only a marker for the test and is not sent; the bytes of the next row are.
    QTest::newRow("a listener that never answers") << QByteArray("silent");
    QTest::newRow("a listener with another answer") << QByteArray("nope\n");
}

void SingleInstanceTest::nobodyOrSomethingElseAnswering()
{
    // No copy of ours answers: the start goes on (and the store decides).
    QFETCH(QByteArray, other);
    QLocalServer stranger;
    if (!other.isEmpty()) {
        QVERIFY(stranger.listen(_name));
        // Runs while outcome turns the loop. The accepted socket belongs to the server and goes
        // away with it.
        connect(&stranger, &QLocalServer::newConnection, &stranger, [&stranger, other] {
            QLocalSocket* peer = stranger.nextPendingConnection();
            if (other != "silent")
                peer->write(other);
        });
    }
    // The short limit ends the silent row quickly; there, nothing but the limit stops the wait.
    auto answer = ask({}, 300ms);
    QVERIFY(!outcome(answer));
}

void SingleInstanceTest::requestsThatAreNotOneAreDropped_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("another word") << QByteArray("quit\n\n");
    // Starts with the right word but is 5 bytes over the maximum, and has no blank line to end it.
    QTest::newRow("too long") << QByteArray("show\n") +
                                     QByteArray(SingleInstance::maxRequestBytes, 'x');
}

void SingleInstanceTest::requestsThatAreNotOneAreDropped()
{
    QFETCH(QByteArray, request);
    SingleInstance running(_name);
    QSignalSpy shown(&running, &SingleInstance::showRequested);
    QLocalSocket peer;
    peer.connectToServer(_name);
    // The system queues the connection for the listener, so this succeeds although the running
    // side shares this thread and has not accepted yet.
    QVERIFY(peer.waitForConnected(2000));
    peer.write(request);
    // Polling turns the loop, so the running side can read the request and hang up.
    QTRY_COMPARE(peer.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(shown.size(), 0);
    QCOMPARE(peer.readAll(), QByteArray());
}

void SingleInstanceTest::aDeadCopysSocketIsReplaced()
{
    // A copy that died left its socket file behind; nothing listens there.
    QLocalServer probe;
    // Listens only to learn which path the name leads to. Closing removes the file again, without
    // which the bind below would fail because the address is in use.
    QVERIFY(probe.listen(_name));
    const QString path = probe.fullServerName();
    probe.close();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    // bind creates the socket file and closing the descriptor does not delete it, which is the
    // state a killed process leaves.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    QVERIFY(QFile::exists(path));

    SingleInstance running(_name);
    QVERIFY(running.isListening());
    // Listening alone does not show that the new socket sits at the path others ask, so a full
    // request is made.
    auto answer = ask();
    QVERIFY(outcome(answer));
}

void SingleInstanceTest::anotherUsersListenerIsNotAsked()
{
    // Someone else listening where a copy of ours would, answering as it
    // would: the start is not handed to them.
    if (::geteuid() != 0)
        QSKIP("runs a listener as another user: root only");
    QTemporaryDir shared;
    // The other user needs to enter the folder and create a socket in it, which a temporary
    // folder's default permissions do not allow.
    QVERIFY(
        QFile::setPermissions(shared.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                 QFileDevice::WriteOther | QFileDevice::ExeOther));
    const QByteArray path = QFile::encodeName(shared.filePath(QStringLiteral("squatter")));
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    // The child keeps to plain system calls and leaves through _exit, so the test framework's own
    // shutdown does not run a second time in it.
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        // The group goes first: once the user id has been given up, the process may no longer
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        (void)!::write(peer, "shown\n", 6);
        ::pause();
        ::_exit(0);
    }
    char listening = 0;
    // Waits for the child's byte, sent after listen. Otherwise askToShow could fail just because
    // nobody was listening yet, and the test would pass for the wrong reason.
    QCOMPARE(::read(ready[0], &listening, 1), 1);
    const bool handedOver = SingleInstance::askToShow(QFile::decodeName(path), {}, 2s);
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Checked only after the child is killed and collected, since a failing check returns at once
    // and would leave it running.
    QVERIFY(!handedOver);
}

void SingleInstanceTest::eachStoreHasItsOwnNameOnlyItsUserReaches()
{
    // In a folder of the user's own that nobody else may enter.
    const QFileInfo folder(QFileInfo(_name).path());
    QCOMPARE(folder.ownerId(), ::geteuid());
    // Masks out the owner's bits; what remains for group and others must be empty.
    QCOMPARE(folder.permissions() &
                 (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                  QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());
    // A trailing slash must not make a second name for one store, or two copies on it would miss
    // each other. Different stores need different names, so that their copies do not answer for
    // one another.
    QCOMPARE(SingleInstance::nameFor(QStringLiteral("/home/a/Documents")),
             SingleInstance::nameFor(QStringLiteral("/home/a/Documents/")));
    QVERIFY(SingleInstance::nameFor(QStringLiteral("/home/a/Documents")) !=
            SingleInstance::nameFor(QStringLiteral("/home/b/Documents")));
}

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
