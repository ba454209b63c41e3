/*
 * Checks that EngineLog leaves a file only its owner can read and write, with one LF-ended line
 * per message. The single test runs on Unix, once with no file and once with a world-readable one
 * already there, then inspects mode and content.
 */
#include "services/vpn/engine_log.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

class EngineLogTest : public QObject {
    Q_OBJECT

private slots:
    void fileIsOwnerOnlyWithLfLines_data();
    void fileIsOwnerOnlyWithLfLines();
};

void EngineLogTest::fileIsOwnerOnlyWithLfLines_data()
{
    QTest::addColumn<bool>("earlierFile"); // one left world-readable by an earlier version
    QTest::newRow("new file") << false;
    QTest::newRow("file of an earlier version") << true;
}

void EngineLogTest::fileIsOwnerOnlyWithLfLines()
{
#ifdef Q_OS_UNIX
    QFETCH(bool, earlierFile);
    ::umask(022);
    // Under the umask of 022 set above, a file created with the usual 0666 would become 0644, so a
    // mode of 0600 has to come from EngineLog.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("desktop_vpn.log"));
    if (earlierFile) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[earlier] line\n");
        file.close();
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther));
    }
    {
        // The inner block destroys the log before the file is inspected.
        EngineLog log;
        log.setFile(path);
        log.write(QStringLiteral("first"));
        log.write(QStringLiteral("second"));
    }
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask removes the file type bits that st_mode also holds.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), earlierFile ? 4 : 3); // appended; the last line ends in LF
    // Counting from the end suits both rows: "first" is at index 0 in a new file and at 1 after an
    // earlier line.
    QVERIFY(lines[lines.size() - 3].endsWith("] first"));
    QVERIFY(lines[lines.size() - 2].endsWith("] second"));
    QVERIFY(lines.last().isEmpty());
#else
    QSKIP("POSIX modes; the Windows ACL is tested under wine");
#endif
}

QTEST_GUILESS_MAIN(EngineLogTest)
#include "engine_log_test.moc"
