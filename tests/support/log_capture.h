#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

namespace test {

// Collects the messages of one logging category (every category when none
// is given) while it lives, and still passes every message on, so a test
// can look for a debug line.
class LogCapture {
public:
    explicit LogCapture(const char* category = nullptr)
        : _category(category)
    {
        active() = this;
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(_previous);
        active() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&_mutex);
        return _lines;
    }
    qsizetype count(const QString& line) const { return lines().count(line); }
    void clear()
    {
        QMutexLocker lock(&_mutex);
        _lines.clear();
    }

private:
    static LogCapture*& active()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        LogCapture* capture = active();
        if (!capture)
            return;
        if (!capture->_category ||
            (context.category && qstrcmp(context.category, capture->_category) == 0)) {
            QMutexLocker lock(&capture->_mutex);
            capture->_lines.append(message);
        }
        if (capture->_previous)
            capture->_previous(type, context, message);
    }

    const char* _category;
    QtMessageHandler _previous = nullptr;
    mutable QMutex _mutex;
    QStringList _lines;
};

} // namespace test
