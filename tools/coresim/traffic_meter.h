#pragma once

#include <QObject>
#include <QTimer>

// Bytes moved through the proxy: running totals and the last completed
// one-second window. Windows close on whole wall-clock seconds, so a test
// can tell which window a burst of traffic falls into.
class TrafficMeter : public QObject {
    Q_OBJECT
public:
    explicit TrafficMeter(QObject* parent = nullptr);

    void addUp(qint64 bytes);
    void addDown(qint64 bytes);

    qint64 uploadTotal() const { return _uploadTotal; }
    qint64 downloadTotal() const { return _downloadTotal; }
    qint64 lastWindowUp() const { return _lastUp; }
    qint64 lastWindowDown() const { return _lastDown; }

signals:
    // A window has just closed with these counts.
    void windowClosed(qint64 up, qint64 down);

private:
    void closeWindow();
    void armForNextSecond();

    QTimer _tick;
    qint64 _boundary = 0; // the whole second the open window closes at
    qint64 _uploadTotal = 0;
    qint64 _downloadTotal = 0;
    qint64 _windowUp = 0;
    qint64 _windowDown = 0;
    qint64 _lastUp = 0;
    qint64 _lastDown = 0;
};
