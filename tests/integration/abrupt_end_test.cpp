// The calls made as the process ends without its event loop: they run on a
// thread of their own, against a backend the application's thread no longer
// serves, and the caller goes on only when they have ended.

#include "controllers/clash_config_controller.h"
#include "helpers/pref.h"
#include "services/abrupt_end.h"
#include "services/backend_call.h"

#include <QCoroTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Answers `count` HTTP requests with 200 and "{}" from a thread of its own,
// keeping their request lines.
class ThreadedResponder {
public:
    // Socket, port and thread are set up in that order, because port() must be final before the
    // caller builds its URL and the thread uses the listener from its first step.
    explicit ThreadedResponder(int count)
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one; getsockname()
        // below reads back which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(_listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        _thread = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                // Calls that never come end the test, not hang it.
                pollfd waiting{_listener, POLLIN, 0};
                if (::poll(&waiting, 1, 20'000) != 1)
                    break;
                const int peer = ::accept(_listener, nullptr, nullptr);
                QByteArray request;
                char buffer[4096];
                // TCP may deliver the request in pieces, so reading goes on until the blank line
                // that ends the headers. The calls here are GETs, so no body has to be read after
                // it.
                while (!request.contains("\r\n\r\n")) {
                    const ssize_t read = ::recv(peer, buffer, sizeof buffer, 0);
                    if (read <= 0)
                        break;
                    request.append(buffer, read);
                }
                _lines.append(request.left(request.indexOf("\r\n")));
                // "Connection: close" makes each request come on a connection of its own, which
                // the loop's single accept() per request relies on. Content-Length 2 is the size
                // of "{}".
                const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
                ::send(peer, answer.constData(), answer.size(), 0);
                ::close(peer);
            }
        });
    }
    ~ThreadedResponder()
    {
        // Destroying a std::thread that is still joinable terminates the process. After lines()
        // has joined it, this check is false and the join is skipped.
        if (_thread.joinable())
            _thread.join();
        ::close(_listener);
    }

    quint16 port() const { return _port; }
    // After the responder's thread ended.
    QList<QByteArray> lines()
    {
        // The join also makes reading _lines sound without a lock, since nothing writes to it once
        // the thread has ended.
        if (_thread.joinable())
            _thread.join();
        return _lines;
    }

private:
    int _listener = -1;
    quint16 _port = 0;
    std::thread _thread;
    QList<QByteArray> _lines;
};

} // namespace

class AbruptEndTest : public QObject {
    Q_OBJECT

private slots:
    void callsEndBeforeTheCallerGoesOn();
    void aReleaseStillRetryingEndsWithTheThread();
};

void AbruptEndTest::callsEndBeforeTheCallerGoesOn()
{
    ThreadedResponder backend(2);
    qputenv("LUMORA_BACKEND_URL",
            QByteArray("http://127.0.0.1:") + QByteArray::number(backend.port()));
    std::atomic<int> offTheApplicationThread = 0;
    std::atomic<int> answered = 0;
    const auto call = [&](QString path) {
        // The path is captured by copy because the coroutine runs after this helper's parameter is
        // gone. The counters are captured by reference and live until the test returns.
        return PendingCall{[&, path]() -> QCoro::Task<> {
                               if (QThread::currentThread() != qApp->thread())
                                   ++offTheApplicationThread;
                               const BackendReply reply =
                                   co_await BackendCall::get(path, BackendCall::Auth::none);
                               if (reply.status == 200)
                                   ++answered;
                           },
                           "a test call"};
    };
    // Nothing on the application's thread runs meanwhile.
    bool loopRan = false;
    // A zero timer fires on the first turn of this thread's event loop, so loopRan staying false
    // shows that the wait below blocked without turning that loop.
    QTimer::singleShot(0, this, [&] { loopRan = true; });

    AbruptEnd::runOnOwnThread({call(QStringLiteral("first")), call(QStringLiteral("second"))},
                              std::chrono::seconds(20));

    QCOMPARE(answered.load(), 2);
    QCOMPARE(offTheApplicationThread.load(), 2);
    QVERIFY(!loopRan);
    QList<QByteArray> lines = backend.lines();
    // The two requests may arrive in either order, so they are sorted before comparing.
    std::sort(lines.begin(), lines.end());
    QCOMPARE(lines, (QList<QByteArray>{"GET /api/first HTTP/1.1", "GET /api/second HTTP/1.1"}));
    qunsetenv("LUMORA_BACKEND_URL");
}

void AbruptEndTest::aReleaseStillRetryingEndsWithTheThread()
{
    // The backend refuses and the release would wait an hour before its
    // next try: when the end's bound runs out, the release ends with the
    // thread instead of staying behind with its frames.
    QTemporaryDir store;
    Pref::initializeStore(store.path());
    const auto closeStore = qScopeGuard([] { Pref::closeStore(); });
    ClashConfigControllerOptions options;
    options.backendUrl = QStringLiteral("http://127.0.0.1:9");
    options.api.retryDelays = {std::chrono::hours(1), std::chrono::hours(1)};
    ClashConfigController controller(options);
    controller.configId = 7;
    std::optional<PendingCall> release = controller.releaseCall();
    QVERIFY(release);
    AbruptEnd::runOnOwnThread({std::move(*release)}, std::chrono::milliseconds(300));
    QCOMPARE(ClashConfigController::releasesUnderWay(), 0);
}

QTEST_GUILESS_MAIN(AbruptEndTest)
#include "abrupt_end_test.moc"
