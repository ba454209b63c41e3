/*
 * Checks the file EngineLog writes: its access rights, its lines and what happens when it is full.
 * Each test calls setFile() with a path in a temporary directory before the first write, then
 * reads the file independently of the log.
 */
#include "services/vpn/engine_log.h"

#include <QFile>
#include <QFileInfo>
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
    void aFullFileBecomesTheOneOldCopy();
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
        // The inner scope destroys the log before the file is looked at.
        EngineLog log;
        log.setFile(path);
        log.write(QStringLiteral("first"));
        log.write(QStringLiteral("second"));
    }
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // Under the umask of 022 a plainly created file would be 0644. The log has to narrow the
    // rights itself, both for a new file and for one that was already there with 0644.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The LF at the end leaves an empty last part, so two lines give three parts, or four with the
    // earlier line. A CR before an LF would make the endsWith checks fail.
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), earlierFile ? 4 : 3); // appended; the last line ends in LF
    QVERIFY(lines[lines.size() - 3].endsWith("] first"));
    QVERIFY(lines[lines.size() - 2].endsWith("] second"));
    QVERIFY(lines.last().isEmpty());
#else
    QSKIP("POSIX modes; the Windows ACL is tested under wine");
#endif
}

void EngineLogTest::aFullFileBecomesTheOneOldCopy()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("desktop_vpn.log"));
    const QString old = path + QStringLiteral(".1");
    // "[" + 26 characters of time + "] " + 10 characters + LF: 40 bytes a line.
    constexpr qint64 line = 40;
    // The cap is 3 * 40 = 120 bytes, exactly three of these lines.
    EngineLog log(3 * line);
    log.setFile(path);
    // Returns the messages without their times, cutting each line after the first "] ". A file
    // that cannot be opened gives an empty list.
    const auto lines = [](const QString& file) {
        QFile read(file);
        if (!read.open(QIODevice::ReadOnly))
            return QStringList();
        QStringList messages;
        for (const QByteArray& l : read.readAll().split('\n'))
            if (!l.isEmpty())
                messages.append(QString::fromUtf8(l.mid(l.indexOf("] ") + 2)));
        return messages;
    };
    for (int i = 0; i < 3; ++i)
        log.write(QStringLiteral("message %1a").arg(i));
    QCOMPARE(QFileInfo(path).size(), 3 * line); // up to the cap, not past it
    QVERIFY(!QFile::exists(old));
    // A fourth line would make 160 bytes, so the full file is moved to .1 first and this line
    // begins a new one.
    log.write(QStringLiteral("message 3a"));
    QCOMPARE(lines(old), (QStringList{QStringLiteral("message 0a"), QStringLiteral("message 1a"),
                                      QStringLiteral("message 2a")}));
    QCOMPARE(lines(path), QStringList{QStringLiteral("message 3a")});
    // Messages 4 and 5 fill the file that 3 began; 6 then moves it over the old copy.
    for (int i = 4; i < 7; ++i)
        log.write(QStringLiteral("message %1a").arg(i));
    // One old copy: the one before it is gone.
    QCOMPARE(lines(old), (QStringList{QStringLiteral("message 3a"), QStringLiteral("message 4a"),
                                      QStringLiteral("message 5a")}));
    QCOMPARE(lines(path), QStringList{QStringLiteral("message 6a")});
    QVERIFY(!QFile::exists(path + QStringLiteral(".2")));
#ifdef Q_OS_UNIX
    // The file begun after the move must be closed to others too, not just the first one.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
#endif

    // A line longer than the cap is still written whole.
    log.write(QString(200, QLatin1Char('x')));
    // With its time and LF the line has 230 bytes, more than the 120 of the cap even in an empty
    // file. It stands alone because message 6a was moved away before it.
    QCOMPARE(lines(path), QStringList{QString(200, QLatin1Char('x'))});
}

QTEST_GUILESS_MAIN(EngineLogTest)
#include "engine_log_test.moc"
