#pragma once

#include <QFile>
#include <QString>

// The engine's log: "[" + local ISO 8601 time with fractional seconds + "] "
// + message, on the console and, once a file is set, appended to it with LF
// line ends on every platform. The file is readable by its owner only. A
// file that cannot be written is ignored; the console still gets the line.
// A file that would grow past its cap becomes the one old copy
// (PATH + ".1", replacing the one before) and a new file is begun.
class EngineLog {
public:
    static constexpr qint64 defaultCap = 1024 * 1024;

    explicit EngineLog(qint64 cap = defaultCap)
        : _cap(cap)
    {}

    void setFile(const QString& path);
    QString filePath() const { return _file.fileName(); }

    void write(const QString& message);

    // "2026-12-15T05:07:23.123456"
    static QString timestamp();

private:
    void open();
    void rotate();

    qint64 _cap;
    qint64 _size = 0; // of the open file, counted as it is written
    QFile _file;
};
