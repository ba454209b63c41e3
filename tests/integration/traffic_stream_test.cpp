#include "services/vpn/mihomo_api_client.h"
#include "services/vpn/traffic_stream.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

// A core's controller the test plays by hand: it answers /version (or
// keeps silent, as a stopped process does), holds every /traffic stream
// open and writes into them what the test tells it to.
class HandPlayedCore : public QTcpServer {
public:
    HandPlayedCore()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        });
        listen(QHostAddress::LocalHost, 0);
    }

    // Raw bytes into every open stream, as one chunk.
    void write(const QByteArray& bytes)
    {
        for (QTcpSocket* stream : std::as_const(_streams))
            if (stream)
                stream->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
    }
    // Ends every open stream, as a core's controller that restarts.
    void dropStreams()
    {
        for (QTcpSocket* stream : std::as_const(_streams))
            if (stream)
                stream->abort();
        _streams.clear();
    }

    bool answersVersion = true;
    QByteArray trafficStatus = "200 OK";
    int streamsOpened = 0;
    int versionAsked = 0;

private:
    void read(QTcpSocket* socket)
    {
        QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
        qsizetype end;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = buffer.first(end);
            buffer.remove(0, end + 4);
            if (head.startsWith("GET /traffic ")) {
                ++streamsOpened;
                _streams.append(socket);
                socket->write("HTTP/1.1 " + trafficStatus +
                              "\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n");
            } else {
                ++versionAsked;
                if (answersVersion)
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
            }
        }
        socket->setProperty("buffer", buffer);
    }

    QList<QPointer<QTcpSocket>> _streams;
};

} // namespace

// The client's end of the core's traffic stream: each line counted once,
// whatever the chunks; a broken stream opened again; a silent core noticed.
class TrafficStreamTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void everyLineCountsOnce_data();
    void everyLineCountsOnce();
    void brokenStreamIsOpenedAgain();
    void silentStreamOfAnAnsweringCoreIsOpenedAgain();
    void silentCoreIsUnresponsiveThenLost();
    void streamNotToBelieve_data();
    void streamNotToBelieve();
    void destroyedWhileAskingASilentCore();

private:
    void open();
    QList<TrafficCounts> counted() const;

    std::unique_ptr<HandPlayedCore> _core;
    std::unique_ptr<MihomoApiClient> _client;
    std::unique_ptr<TrafficStream> _stream;
    std::unique_ptr<QSignalSpy> _counted;
    QStringList _log;
};

void TrafficStreamTest::init()
{
    _core = std::make_unique<HandPlayedCore>();
    QVERIFY(_core->isListening());
    MihomoApiTiming timing;
    timing.readyConnectLimit = 300ms;
    _client = std::make_unique<MihomoApiClient>(_core->serverPort(), QStringLiteral("s3cret"),
                                                MihomoApiClient::Log{}, timing);
    _log.clear();
}

void TrafficStreamTest::cleanup()
{
    _counted.reset();
    _stream.reset();
    _client.reset();
    _core.reset();
}

void TrafficStreamTest::open()
{
    TrafficStreamTiming timing;
    timing.silence = 300ms;
    timing.probeLimit = 200ms;
    timing.reopenFirst = 50ms;
    timing.reopenMax = 200ms;
    timing.giveUp = 1200ms;
    _stream = std::make_unique<TrafficStream>(
        *_client, [this](const QString& line) { _log.append(line); }, timing);
    _counted = std::make_unique<QSignalSpy>(_stream.get(), &TrafficStream::counted);
    _stream->open();
    QTRY_COMPARE(_core->streamsOpened, 1);
}

QList<TrafficCounts> TrafficStreamTest::counted() const
{
    QList<TrafficCounts> all;
    for (const QList<QVariant>& signal : std::as_const(*_counted))
        all.append(signal.at(0).value<TrafficCounts>());
    return all;
}

void TrafficStreamTest::everyLineCountsOnce_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QList<TrafficCounts>>("expected");
    QTest::newRow("a line a chunk")
        << QList<QByteArray>{"{\"up\":1,\"down\":2}\n", "{\"up\":3,\"down\":4}\n"}
        << QList<TrafficCounts>{{1, 2}, {3, 4}};
    QTest::newRow("two lines in one chunk")
        << QList<QByteArray>{"{\"up\":1,\"down\":2}\n{\"up\":3,\"down\":4}\n"}
        << QList<TrafficCounts>{{1, 2}, {3, 4}};
    QTest::newRow("a line cut across chunks")
        << QList<QByteArray>{"{\"up\":10", "00,\"down\"", ":7}\r\n"}
        << QList<TrafficCounts>{{1000, 7}};
    QTest::newRow("lines it cannot read count nothing")
        << QList<QByteArray>{"not json\n{\"up\":1}\n[1,2]\n\n{\"up\":5,\"down\":6}\n"}
        << QList<TrafficCounts>{{5, 6}};
    QTest::newRow("the core's own numbers are bounded")
        << QList<QByteArray>{"{\"up\":1.9,\"down\":-4}\n{\"up\":1e300,\"down\":0}\n"}
        << QList<TrafficCounts>{{1, 0}, {TrafficLine::maxCount, 0}};
}

void TrafficStreamTest::everyLineCountsOnce()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<TrafficCounts>, expected);
    open();
    for (const QByteArray& chunk : chunks) {
        _core->write(chunk);
        QTest::qWait(20);
    }
    QTRY_COMPARE(counted(), expected);
    QTest::qWait(100);
    QCOMPARE(counted(), expected);
    QCOMPARE(_core->streamsOpened, 1);
    QVERIFY(_stream->answering());
}

void TrafficStreamTest::brokenStreamIsOpenedAgain()
{
    open();
    _core->write("{\"up\":1,\"down\":1}\n");
    QTRY_COMPARE(_counted->size(), 1);
    _core->dropStreams();
    QTRY_COMPARE(_core->streamsOpened, 2);
    QVERIFY2(_log.size() == 1 && _log[0].startsWith(QStringLiteral("traffic stream lost (")),
             qPrintable(_log.join('\n')));
    _core->write("{\"up\":2,\"down\":2}\n");
    QTRY_COMPARE(counted(), (QList<TrafficCounts>{{1, 1}, {2, 2}}));
    QCOMPARE(_log.size(), 2);
    QVERIFY2(_log[1].startsWith(QStringLiteral("traffic stream back after ")), qPrintable(_log[1]));

    // A line no core writes: the stream is not the one it should be.
    _core->write(QByteArray(TrafficLine::maxBytes + 10, 'x'));
    QTRY_COMPARE(_core->streamsOpened, 3);
    QCOMPARE(_counted->size(), 2);
}

void TrafficStreamTest::silentStreamOfAnAnsweringCoreIsOpenedAgain()
{
    // The core answers /version, its stream says nothing: the stream hangs,
    // not the core.
    open();
    QSignalSpy unresponsive(_stream.get(), &TrafficStream::unresponsive);
    QTRY_COMPARE(_core->streamsOpened, 2);
    QVERIFY(_log.contains(
        QStringLiteral("traffic stream silent while mihomo answers, opening it again")));
    _core->write("{\"up\":4,\"down\":4}\n");
    QTRY_COMPARE(counted(), (QList<TrafficCounts>{{4, 4}}));
    QCOMPARE(unresponsive.size(), 0);
    QVERIFY(_stream->answering());
}

void TrafficStreamTest::silentCoreIsUnresponsiveThenLost()
{
    open();
    QSignalSpy unresponsive(_stream.get(), &TrafficStream::unresponsive);
    QSignalSpy again(_stream.get(), &TrafficStream::answeringAgain);
    QSignalSpy lost(_stream.get(), &TrafficStream::lost);
    _core->answersVersion = false;
    QVERIFY(unresponsive.wait(2000));
    QVERIFY(!_stream->answering());
    QVERIFY2(_log.last().startsWith(QStringLiteral("mihomo not answering: no traffic line for ")),
             qPrintable(_log.join('\n')));

    // Its next line: answering again.
    _core->write("{\"up\":1,\"down\":0}\n");
    QVERIFY(again.wait(2000));
    QVERIFY(_stream->answering());
    QCOMPARE(_log.last(), QStringLiteral("mihomo answering again"));
    QCOMPARE(counted(), (QList<TrafficCounts>{{1, 0}}));

    // Silent again, now for good: unresponsive once more, then lost, once.
    QVERIFY(lost.wait(4000));
    QCOMPARE(unresponsive.size(), 2);
    QVERIFY2(_log.last().startsWith(QStringLiteral("mihomo silent for ")),
             qPrintable(_log.join('\n')));
    QTest::qWait(800);
    QCOMPARE(lost.size(), 1);
    QCOMPARE(again.size(), 1);
    QCOMPARE(_core->streamsOpened, 1);
}

void TrafficStreamTest::streamNotToBelieve_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("believed");
    QTest::addColumn<QString>("why");
    QTest::newRow("an error, a line in its answer")
        << QByteArray("500 Internal Server Error") << 1 << 0 << QStringLiteral("HTTP 500");
    QTest::newRow("a flood of lines")
        << QByteArray("200 OK") << 40 << 4 << QStringLiteral("more than a line a second");
}

void TrafficStreamTest::streamNotToBelieve()
{
    // Whatever listens on the port may not be the core, or may misbehave:
    // an answer other than 200 counts nothing, nor a stream that writes
    // lines faster than one a second; either is opened again.
    QFETCH(QByteArray, status);
    QFETCH(int, lines);
    QFETCH(int, believed);
    QFETCH(QString, why);
    _core->trafficStatus = status;
    open();
    QByteArray flood;
    for (int i = 0; i < lines; ++i)
        flood += "{\"up\":1000,\"down\":1000}\n";
    _core->write(flood);
    QTRY_COMPARE(_core->streamsOpened, 2);
    QCOMPARE(_counted->size(), believed);
    QCOMPARE(_log.value(0), QStringLiteral("traffic stream lost (%1), opening it again").arg(why));
}

void TrafficStreamTest::destroyedWhileAskingASilentCore()
{
    // The engine ends the stream (a stop) while it waits for a silent
    // core's answer; AddressSanitizer watches the rest.
    open();
    _core->answersVersion = false;
    QTRY_COMPARE(_core->versionAsked, 1); // the question is under way
    _stream.reset();
    QTest::qWait(400);
    QCOMPARE(_log.size(), 0);
}

QTEST_GUILESS_MAIN(TrafficStreamTest)
#include "traffic_stream_test.moc"
