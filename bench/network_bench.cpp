// The client on the kind of network users have: backendsim (HTTPS), its DoH
// endpoint, the nodes and a site behind latency relays, the handshakes
// delayed by the connect-delay preload (in this process and the core it
// starts). Per profile, the median of a few runs of: sign-in → home, home →
// a node chosen, press → "connected", and connected → the first byte of a
// site through the core, each next to its floor: the round trips the client
// cannot avoid, in order, times the round-trip time (+ the core's
// spawn-to-listening time). Goal: within the floor + 50 ms on "good" and
// "far".

#include "backend_server.h"
#include "bench_table.h"
#include "controllers/auth_controller.h"
#include "controllers/home_controller.h"
#include "coresim_process.h"
#include "event_wait.h"
#include "helpers/navigator.h"
#include "helpers/pref.h"
#include "latency_relay.h"
#include "recording_system_proxy.h"
#include "services/vpn/desktop_vpn_service.h"
#include "services/vpn/linux_process_job.h"
#include "signed_in_backend.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct NetworkProfile {
    const char* name;
    LinkProfile backend;
    LinkProfile nodes;
    bool hasGoal;
};

constexpr int runsPerProfile = 5;
constexpr double goalOverFloorMs = 50;

using bench::millisecondsOf;

bool waitUntil(const std::function<bool()>& done, int limitMs = 60000)
{
    return bench::waitUntil(done, limitMs);
}

// With LUMORA_RELAY_TRACE=1, where each step starts, on the relays' clock.
void mark(const char* step)
{
    if (qEnvironmentVariableIntValue("LUMORA_RELAY_TRACE") == 1)
        std::fprintf(stderr, "%s at %lld ms\n", step,
                     QDateTime::currentMSecsSinceEpoch() % 1000000);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A site that answers as soon as a request arrives.
class Site : public QTcpServer {
public:
    Site()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* peer = nextPendingConnection()) {
                connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                    peer->readAll();
                    peer->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                });
                connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
            }
        });
        listen(QHostAddress::LocalHost);
    }
};

// From a new connection to the core's mixed port to the site's first byte:
// CONNECT, then a request once the tunnel is up.
double firstByteThrough(quint16 mixedPort, quint16 sitePort)
{
    QElapsedTimer clock;
    clock.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, mixedPort);
    socket.write(QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n")
                     .arg(sitePort)
                     .toLatin1());
    QByteArray received;
    bool tunnelUp = false;
    const bool answered = waitUntil([&] {
        received += socket.readAll();
        if (!tunnelUp && received.contains("\r\n\r\n")) {
            tunnelUp = received.startsWith("HTTP/1.1 200") || received.startsWith("HTTP/1.0 200");
            if (!tunnelUp)
                return true;
            received.clear();
            socket.write("GET / HTTP/1.1\r\nHost: site\r\n\r\n");
        }
        return tunnelUp && !received.isEmpty();
    });
    return answered && tunnelUp ? millisecondsOf(clock) : -1;
}

// The backend's own time answering since the last take, in milliseconds:
// part of every floor, as a real backend's would be.
class ServerTime {
public:
    explicit ServerTime(const BackendServer& backend)
        : _backend(backend)
        , _last(backend.busyTime())
    {}
    double take()
    {
        const auto now = _backend.busyTime();
        const double ms = std::chrono::duration<double, std::milli>(now - _last).count();
        _last = now;
        return ms;
    }

private:
    const BackendServer& _backend;
    std::chrono::nanoseconds _last;
};

struct Figure {
    const char* what;
    std::vector<double> runs;
    std::vector<double> floors;
};

void printRow(const NetworkProfile& profile, const Figure& figure)
{
    const double value = median(figure.runs);
    const double floor = median(figure.floors);
    const double worst =
        figure.runs.empty() ? 0 : *std::max_element(figure.runs.begin(), figure.runs.end());
    char goal[32] = "-";
    const char* mark = "";
    if (profile.hasGoal) {
        std::snprintf(goal, sizeof goal, "%.0f", floor + goalOverFloorMs);
        mark = value - floor > goalOverFloorMs ? "  missed" : "";
    }
    std::printf("%-5s  %-26s %8.0f %8.0f %8.0f %+8.0f %8s%s\n", profile.name, figure.what, value,
                worst, floor, value - floor, goal, mark);
    bench::tableRow(QStringLiteral("%1 network: %2 (median)")
                        .arg(QLatin1String(profile.name), QLatin1String(figure.what)),
                    bench::number(value, "ms", 0), bench::number(floor, "ms", 0),
                    profile.hasGoal ? QStringLiteral("floor + 50 ms") : QStringLiteral("-"),
                    profile.hasGoal ? std::optional<bool>(!figure.runs.empty() &&
                                                          value - floor <= goalOverFloorMs)
                                    : std::nullopt);
}

class Bench {
public:
    Bench()
    {
        _engine.init();
        Navigator::instance().setScreenAvailable(true); // its requests are the measure
        BackendServer& backend = _signedIn.server();
        backend.mixedPort = CoresimProcess::freePort();
        backend.state().allocationsPerWindow = 1000; // every run allocates afresh
    }

    void run(const NetworkProfile& profile)
    {
        BackendServer& backend = _signedIn.server();
        RelayThread relays;
        const LatencyRelay& tls = relays.relay(backend.tlsPort(), profile.backend);
        backend.shownTlsPort = tls.port();
        QStringList delays{delayEntry(tls.port(), profile.backend)};
        const auto& nodes = backend.nodes().nodes();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const LatencyRelay& node = relays.relay(nodes[i].port, profile.nodes);
            backend.nodes().setShownPort(static_cast<int>(i), node.port());
            delays << delayEntry(node.port(), profile.nodes);
        }
        Site site;
        const LatencyRelay& siteRelay = relays.relay(site.serverPort(), profile.nodes);
        delays << delayEntry(siteRelay.port(), profile.nodes);
        // The core started at each press inherits both.
        qputenv("LUMORA_BENCH_CONNECT_DELAYS", delays.join(QLatin1Char(',')).toLatin1());
        qputenv("LUMORA_BACKEND_URL",
                QStringLiteral("https://127.0.0.1:%1").arg(tls.port()).toUtf8());

        const double backendRtt = static_cast<double>(profile.backend.rtt.count());
        const double nodeRtt = static_cast<double>(profile.nodes.rtt.count());
        Figure signIn{"sign-in -> home", {}, {}};
        Figure nodeChosen{"home -> node chosen", {}, {}};
        Figure connected{"press -> connected", {}, {}};
        Figure firstByte{"connected -> first byte", {}, {}};
        for (int i = 0; i < runsPerProfile; ++i) {
            // Each run starts as a user opening the program: no connection
            // to anything yet.
            relays.closeAll();
            bench::pause(100);
            Pref::clearAuthData();

            AuthController auth;
            QSignalSpy home(&Navigator::instance(), &Navigator::replaceAllRequested);
            ServerTime server(backend);
            QElapsedTimer clock;
            clock.start();
            mark("sign-in");
            auth.login(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"), nullptr);
            if (!waitUntil([&] { return !home.isEmpty(); }))
                return fail(profile, "never signed in");
            signIn.runs.push_back(millisecondsOf(clock));
            // A new HTTPS connection (TCP, TLS 1.3), then the request.
            signIn.floors.push_back(3 * backendRtt + server.take());

            HomeControllerOptions options;
            options.config.allocateCooldown = 0ms;
            HomeController controller(_engine, options);
            clock.restart();
            mark("home");
            controller.onInit();
            if (!waitUntil([&] {
                    return !controller.config().isLoading && controller.config().selectedNode;
                }))
                return fail(profile, "no node chosen");
            nodeChosen.runs.push_back(millisecondsOf(clock));
            mark("node chosen");
            // The allocation on the open connection; the DoH server's own
            // connection (TCP, TLS) and its answer; one probe round trip.
            nodeChosen.floors.push_back(4 * backendRtt + nodeRtt + server.take());

            const double spawn = CoresimProcess::spawnToListeningMs();
            server.take();
            mark("press");
            clock.restart();
            test::waitFor(controller.press());
            if (!waitUntil([&] {
                    return controller.vpnState() == QLatin1String(HomeController::connected);
                }))
                return fail(profile, "never connected");
            connected.runs.push_back(millisecondsOf(clock));
            // The confirmation on the open connection, and the core's start.
            connected.floors.push_back(backendRtt + spawn + server.take());

            const double byte = firstByteThrough(backend.mixedPort, siteRelay.port());
            if (byte < 0)
                return fail(profile, "nothing through the core");
            firstByte.runs.push_back(byte);
            // The core's handshake with the far end, then the request.
            firstByte.floors.push_back(2 * nodeRtt);

            controller.disConnect();
            waitUntil([&] {
                return controller.vpnState() == QLatin1String(HomeController::disconnected) &&
                       !_engine.isRunning() && ClashConfigController::releasesUnderWay() == 0;
            });
            // The session's last reports reach the backend before the next run.
            bench::pause(static_cast<int>(4 * backendRtt));
        }
        for (const Figure* figure : {&signIn, &nodeChosen, &connected, &firstByte})
            printRow(profile, *figure);
        if (profile.backend.loss > 0 || profile.nodes.loss > 0)
            std::printf("%-5s  (%d of %d bursts waited for a retransmission)\n", profile.name,
                        relays.stalls(), relays.bursts());
        backend.shownTlsPort = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            backend.nodes().setShownPort(static_cast<int>(i), 0);
    }

private:
    static QString delayEntry(quint16 port, const LinkProfile& link)
    {
        return QStringLiteral("%1=%2").arg(port).arg(link.rtt.count());
    }

    static void fail(const NetworkProfile& profile, const char* what)
    {
        std::printf("%-5s  failed: %s\n", profile.name, what);
        bench::tableRow(QStringLiteral("%1 network").arg(QLatin1String(profile.name)),
                        QStringLiteral("failed: ") + QLatin1String(what), QStringLiteral("-"),
                        QStringLiteral("-"), false);
    }

    static DesktopVpnService::Options engineOptions(const QString& programDir)
    {
        DesktopVpnService::Options options;
        options.systemProxy = std::make_unique<RecordingSystemProxy>();
        options.processJob = std::make_unique<LinuxProcessJob>();
        options.programDir = programDir;
        QDir().mkpath(programDir);
        return options;
    }

    QTemporaryDir _folder;
    SignedInBackend _signedIn;
    DesktopVpnService _engine{engineOptions(_folder.filePath(QStringLiteral("program")))};
};

} // namespace

int main(int argc, char** argv)
{
    // The handshakes' delay needs the preload in this process from its start.
    if (!qEnvironmentVariable("LD_PRELOAD").contains(QStringLiteral(CONNECT_DELAY_PATH))) {
        // After whatever is preloaded already (a sanitizer's runtime first).
        const QByteArray preloaded = qgetenv("LD_PRELOAD");
        setenv("LD_PRELOAD",
               (preloaded.isEmpty() ? QByteArray(CONNECT_DELAY_PATH)
                                    : preloaded + ':' + CONNECT_DELAY_PATH)
                   .constData(),
               1);
        execv("/proc/self/exe", argv);
        std::perror("network_bench: restarting with the connect-delay preload");
        return 1;
    }
    QCoreApplication app(argc, argv);
    std::printf("%-5s  %-26s %8s %8s %8s %8s %8s\n", "net", "figure (ms)", "median", "worst",
                "floor", "over", "goal");
    const NetworkProfile profiles[] = {
        {"good", {40ms, 0}, {80ms, 0}, true},
        {"far", {150ms, 0.01}, {250ms, 0.01}, true},
        {"bad", {300ms, 0.03}, {300ms, 0.03}, false},
    };
    QTemporaryDir data;
    qputenv("LOCALAPPDATA", data.path().toUtf8());
    qputenv("MIHOMO_PATH", CoresimProcess::executable().toUtf8());
    Bench bench;
    for (const NetworkProfile& profile : profiles)
        bench.run(profile);
    return 0;
}
