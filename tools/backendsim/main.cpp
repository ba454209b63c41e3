// backendsim: the development backend. Serves every endpoint the client
// calls, with demo data; see README.md. Not shipped with the client.

#include "backend_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

// The order of the steps matters: options and demo data are set before the server starts, so the
// first request already meets them, and the line with the base URL comes last, when the
// certificate file is written and the nodes are up.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Lumora development backend"));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port on 127.0.0.1; 0 picks a free one."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption seed(QStringLiteral("seed-demo"),
                                  QStringLiteral("Create the demo accounts, plans and settings."));
    const QCommandLineOption devControl(
        QStringLiteral("dev-control"),
        QStringLiteral("Serve the fault injection routes under /__sim/."));
    const QCommandLineOption mixedPort(
        QStringLiteral("mixed-port"),
        QStringLiteral("Proxy port written into node configurations."), QStringLiteral("port"),
        QStringLiteral("7890"));
    const QCommandLineOption certificateOut(
        QStringLiteral("certificate-out"),
        QStringLiteral("Write the https certificate (PEM) here, for a client to trust "
                       "(LUMORA_EXTRA_CA_FILE)."),
        QStringLiteral("file"));
    const QCommandLineOption nodeCore(
        QStringLiteral("node-core"),
        QStringLiteral("Serve the nodes as real VLESS servers, run by this proxy core "
                       "(mihomo); its log goes to node.log in --node-dir."),
        QStringLiteral("file"));
    const QCommandLineOption nodeDir(QStringLiteral("node-dir"),
                                     QStringLiteral("The node server's folder (default: a "
                                                    "temporary one)."),
                                     QStringLiteral("folder"));
    parser.addOptions({port, seed, devControl, mixedPort, certificateOut, nodeCore, nodeDir});
    // Ends the program itself for --help or an unknown option; nothing below runs then.
    parser.process(app);

    BackendServer server;
    server.devControl = parser.isSet(devControl);
    server.mixedPort = parser.value(mixedPort).toInt();
    if (parser.isSet(seed)) {
        std::printf("demo accounts (phone / password):\n");
        for (const auto& account : server.state().seedDemo())
            std::printf("  %s / %s  (%s)\n", qPrintable(account.phone),
                        qPrintable(account.password), qPrintable(account.description));
    }
    bool ok = false;
    // The range is checked before the cast to 16 bits: 65536 would wrap to 0 there and quietly
    // pick a free port. Negative numbers and text leave `ok` false, and a 0 from start() counts as
    // failure.
    const uint wanted = parser.value(port).toUInt(&ok);
    if (!ok || wanted > 65535 || server.start(static_cast<quint16>(wanted)) == 0) {
        std::fprintf(stderr, "backendsim: cannot listen on port %s\n",
                     qPrintable(parser.value(port)));
        return 1;
    }
    // Truncate replaces the certificate of an earlier run. The file is closed at the end of this
    // block, so it is complete before the listening line is printed.
    if (parser.isSet(certificateOut)) {
        QFile pem(parser.value(certificateOut));
        if (!pem.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            pem.write(server.certificate().toPem()) < 0) {
            std::fprintf(stderr, "backendsim: cannot write %s\n", qPrintable(pem.fileName()));
            return 1;
        }
    }
    // Declared outside the block below so that the folder lasts through app.exec(); inside it, the
    // folder would be removed before the first client came.
    QTemporaryDir temporaryNodeDir;
    if (parser.isSet(nodeCore)) {
        const QString folder =
            parser.isSet(nodeDir) ? parser.value(nodeDir) : temporaryNodeDir.path();
        QDir().mkpath(folder);
        QString error;
        // A core that does not come up is not fatal: the nodes go back to their plain listeners
        // and the backend runs on.
        if (server.nodes().serveWithCore(parser.value(nodeCore), folder, error))
            std::printf("nodes: real VLESS servers (log: %s)\n",
                        qPrintable(QDir(folder).filePath(QStringLiteral("node.log"))));
        else
            std::printf("nodes: probe answers only (%s)\n", qPrintable(error));
    }
    std::printf("backendsim listening on %s\n", qPrintable(server.baseUrl()));
    // Output to a pipe is buffered and exec() blocks, so without the flush a program waiting for
    // this line could wait forever.
    std::fflush(stdout);
    return app.exec();
}
