#include "shipped_engine.h"

#include "coresim_process.h"
#include "services/vpn/linux_process_job.h"
#include "services/vpn/vpn_service_adapter.h"
#include "wait_for.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace test {

ShippedEngine::ShippedEngine(quint16 mixedPort, VpnService* restored)
    : _restored(restored)
{
    qputenv("LOCALAPPDATA", _folder.path().toUtf8());
    qputenv("MIHOMO_PATH", CoresimProcess::executable().toUtf8());
    DesktopVpnService::Options options;
    auto proxy = std::make_unique<RecordingSystemProxy>();
    // Taken before the move empties `proxy`; it does not own the object.
    _systemProxy = proxy.get();
    options.systemProxy = std::move(proxy);
    options.processJob = std::make_unique<LinuxProcessJob>();
    options.programDir = _folder.filePath(QStringLiteral("program"));
    QDir().mkpath(options.programDir);
    options.firstPort = CoresimProcess::freePortOtherThan(mixedPort);
    options.portCount = 1;
    _engine = std::make_unique<DesktopVpnService>(std::move(options));
    _engine->init();
    VpnServiceAdapter::setStandIn(_engine.get());
}

ShippedEngine::~ShippedEngine()
{
    test::waitFor(_engine->stopVpn());
    VpnServiceAdapter::setStandIn(_restored);
    // Reset by hand so the engine is destroyed while the variables are still set and the folder
    // still exists.
    _engine.reset();
    qunsetenv("MIHOMO_PATH");
    qunsetenv("LOCALAPPDATA");
}

bool sendThroughCore(quint16 mixedPort, const std::function<bool()>& shown)
{
    QNetworkAccessManager network;
    network.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), mixedPort));
    // A sink that answers only once the whole body arrived, so every byte
    // goes through the core.
    QTcpServer sink;
    if (!sink.listen(QHostAddress::LocalHost))
        return false;
    QObject::connect(&sink, &QTcpServer::newConnection, &sink, [&sink] {
        QTcpSocket* peer = sink.nextPendingConnection();
        // The handler's copy keeps the count alive after this lambda returns.
        auto received = std::make_shared<qint64>(0);
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer, received] {
            *received += peer->readAll().size();
            if (*received >= 300'000)
                peer->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
    });
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1/upload").arg(sink.serverPort())));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
    // Nothing is sent if `shown` already holds; otherwise at most 5 x 300,000 = 1,500,000 body
    // bytes go out.
    for (int attempt = 0; attempt < 5 && !shown(); ++attempt) {
        QNetworkReply* reply = network.post(request, QByteArray(300'000, 'x'));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        const bool done = finished.wait(10000);
        reply->deleteLater();
        // Only a timeout ends the retries: a reply that fails also emits finished, and goes on to
        // the check below.
        if (!done)
            return false;
        // Keeps events running for up to 4 s so a late reading can arrive before more is sent.
        if (QTest::qWaitFor(shown, 4000))
            return true;
    }
    return shown();
}

} // namespace test
