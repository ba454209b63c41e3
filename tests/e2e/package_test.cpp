// The Linux package as a user installs it: made by CPack from this build
// tree's install rules (the same as the release package's), unpacked into a
// private root, and the program started from there to its first frame.

#include "helpers/app_version.h"
#include "read_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

namespace {

// A tool run to its end; its standard output, nothing when it failed.
std::optional<QByteArray> run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "failed";
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

} // namespace

class PackageTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void laysOutTheProgram();
    void everyoneCanReadIt();
    void theMenuEntryStartsIt();
    void declaresWhatItNeeds();
    void theInstalledProgramDrawsItsFirstFrame();

private:
    QString root(const QString& path) const
    {
        return _work.filePath(QStringLiteral("root") + path);
    }

    QTemporaryDir _work;
    QString _deb;
};

void PackageTest::initTestCase()
{
    QVERIFY(_work.isValid());
    const QString out = _work.filePath(QStringLiteral("out"));
    // Stripping a sanitized debug module would only cost time here. Made
    // under the strictest umask a builder may have: the package's modes
    // must not depend on it.
    QVERIFY(run(QStringLiteral("sh"),
                {QStringLiteral("-c"), QStringLiteral("umask 077 && exec \"$0\" \"$@\""),
                 QStringLiteral(CPACK_COMMAND), QStringLiteral("-G"), QStringLiteral("DEB"),
                 QStringLiteral("--config"), QStringLiteral(CPACK_CONFIG), QStringLiteral("-B"),
                 out, QStringLiteral("-D"), QStringLiteral("CPACK_STRIP_FILES=OFF")}));
    const QStringList debs = QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    _deb = QDir(out).filePath(debs.first());
    QVERIFY(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), _deb, root({})}));
}

void PackageTest::laysOutTheProgram()
{
    QVERIFY(QFileInfo(root(QStringLiteral("/opt/lumora/lumora"))).isExecutable());
    QVERIFY(QFileInfo(root(QStringLiteral("/opt/lumora/data/app.so"))).isFile());
    // Relative, so it points at the host wherever the tree is unpacked.
    const QFileInfo link(root(QStringLiteral("/usr/bin/lumora")));
    QVERIFY(link.isSymLink());
    QCOMPARE(link.canonicalFilePath(),
             QFileInfo(root(QStringLiteral("/opt/lumora/lumora"))).canonicalFilePath());
    QVERIFY(test::readFile(root(QStringLiteral("/usr/share/icons/hicolor/256x256/apps/lumora.png")))
                .startsWith("\x89PNG\r\n\x1a\n"));
    // The proxy core is the user's to add.
    QVERIFY(!QFile::exists(root(QStringLiteral("/opt/lumora/mihomo-linux-amd64"))));
}

void PackageTest::everyoneCanReadIt()
{
    // Folders 0755, files 0644 or 0755: every user can start the program.
    const auto listing = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), _deb});
    QVERIFY(listing);
    int entries = 0;
    for (const QByteArray& line : listing->split('\n')) {
        if (line.isEmpty())
            continue;
        ++entries;
        const QByteArray mode = line.left(10);
        const bool fine = mode == "drwxr-xr-x" || mode == "-rw-r--r--" || mode == "-rwxr-xr-x" ||
                          mode == "lrwxrwxrwx";
        QVERIFY2(fine, line.constData());
    }
    QVERIFY(entries > 0);
}

void PackageTest::theMenuEntryStartsIt()
{
    const QList<QByteArray> lines =
        test::readFile(root(QStringLiteral("/usr/share/applications/lumora.desktop"))).split('\n');
    QCOMPARE(lines.first(), QByteArray("[Desktop Entry]"));
    for (const QByteArray& line : {QByteArray("Type=Application"), QByteArray("Name=Lumora"),
                                   QByteArray("Exec=/opt/lumora/lumora"), QByteArray("Icon=lumora"),
                                   QByteArray("Categories=Network;")})
        QVERIFY2(lines.contains(line), line);
}

void PackageTest::declaresWhatItNeeds()
{
    const auto fields =
        run(QStringLiteral("dpkg-deb"),
            {QStringLiteral("-f"), _deb, QStringLiteral("Package"), QStringLiteral("Version"),
             QStringLiteral("Architecture"), QStringLiteral("Depends")});
    QVERIFY(fields);
    QMap<QByteArray, QByteArray> field;
    for (const QByteArray& line : fields->split('\n')) {
        const qsizetype colon = line.indexOf(": ");
        if (colon > 0)
            field.insert(line.left(colon), line.mid(colon + 2));
    }
    QCOMPARE(field.value("Package"), QByteArray("lumora"));
    QCOMPARE(field.value("Version"), QByteArray(AppVersion::built));
    QCOMPARE(field.value("Architecture"), QByteArray("amd64"));
    // What the linker sees, found by dpkg-shlibdeps, and the QML modules it cannot see.
    const QByteArray depends = field.value("Depends");
    for (const char* package : {"libqt6quick6", "libqcoro6core0", "qml6-module-qtquick-controls",
                                "qml6-module-qtquick-shapes"})
        QVERIFY2(depends.contains(package), depends);
}

void PackageTest::theInstalledProgramDrawsItsFirstFrame()
{
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("lumora.app.info=true"));
    environment.insert(QStringLiteral("HOME"), _work.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"),
                       _work.filePath(QStringLiteral("home/data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                       _work.filePath(QStringLiteral("home/config")));
    environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    environment.remove(QStringLiteral("LOCALAPPDATA"));
    environment.remove(QStringLiteral("APPDATA"));
    // Nothing listens there: the first frame needs no backend.
    environment.insert(QStringLiteral("LUMORA_BACKEND_URL"), QStringLiteral("http://127.0.0.1:9"));
    program.setProcessEnvironment(environment);
    program.start(root(QStringLiteral("/opt/lumora/lumora")), {});
    QVERIFY(program.waitForStarted());

    QByteArray errors;
    const auto firstFrameShown = [&] {
        errors += program.readAllStandardError();
        return errors.contains("first frame shown");
    };
    QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(), 20'000);
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(20'000));
    errors += program.readAllStandardError();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, errors.right(3000).constData());
}

QTEST_GUILESS_MAIN(PackageTest)
#include "package_test.moc"
