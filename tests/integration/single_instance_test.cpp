#include "helpers/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>

#include <sys/socket.h>
#include <sys/un.h>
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
    void aDeadCopysSocketIsReplaced();
    void eachStoreHasItsOwnName();

private:
    std::future<bool> ask(QStringList arguments = {}, std::chrono::milliseconds limit = 2s)
    {
        return std::async(std::launch::async, [name = _name, arguments, limit] {
            return SingleInstance::askToShow(name, arguments, limit);
        });
    }
    // Serves until `answer` is ready; false when it never came.
    static bool outcome(std::future<bool>& answer)
    {
        return QTest::qWaitFor(
                   [&answer] { return answer.wait_for(0s) == std::future_status::ready; },
                   10'000) &&
               answer.get();
    }

    QString _name;
};

void SingleInstanceTest::init()
{
    static int run = 0;
    _name = SingleInstance::nameFor(
        QStringLiteral("/stores/test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++run));
}

void SingleInstanceTest::aSecondCopyHandsOverItsArguments()
{
    SingleInstance running(_name);
    QVERIFY(running.isListening());
    QSignalSpy shown(&running, &SingleInstance::showRequested);
    auto answer = ask({QStringLiteral("--flag"), QString(), QStringLiteral("两行\n合一")});
    QVERIFY(outcome(answer));
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0][0].toStringList(),
             (QStringList{QStringLiteral("--flag"), QStringLiteral("两行 合一")}));
}

void SingleInstanceTest::nobodyOrSomethingElseAnswering_data()
{
    QTest::addColumn<QByteArray>("other"); // what a listener of another kind does
    QTest::newRow("nobody listening") << QByteArray();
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
        connect(&stranger, &QLocalServer::newConnection, &stranger, [&stranger, other] {
            QLocalSocket* peer = stranger.nextPendingConnection();
            if (other != "silent")
                peer->write(other);
        });
    }
    auto answer = ask({}, 300ms);
    QVERIFY(!outcome(answer));
}

void SingleInstanceTest::requestsThatAreNotOneAreDropped_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("another word") << QByteArray("quit\n\n");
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
    QVERIFY(peer.waitForConnected(2000));
    peer.write(request);
    QTRY_COMPARE(peer.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(shown.size(), 0);
    QCOMPARE(peer.readAll(), QByteArray());
}

void SingleInstanceTest::aDeadCopysSocketIsReplaced()
{
    // A copy that died left its socket file behind; nothing listens there.
    QLocalServer probe;
    QVERIFY(probe.listen(_name));
    const QString path = probe.fullServerName();
    probe.close();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    QVERIFY(QFile::exists(path));

    SingleInstance running(_name);
    QVERIFY(running.isListening());
    auto answer = ask();
    QVERIFY(outcome(answer));
}

void SingleInstanceTest::eachStoreHasItsOwnName()
{
    QCOMPARE(SingleInstance::nameFor(QStringLiteral("/home/a/Documents")),
             SingleInstance::nameFor(QStringLiteral("/home/a/Documents/")));
    QVERIFY(SingleInstance::nameFor(QStringLiteral("/home/a/Documents")) !=
            SingleInstance::nameFor(QStringLiteral("/home/b/Documents")));
}

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
