#include "traffic_meter.h"

#include <QDateTime>

TrafficMeter::TrafficMeter(QObject* parent)
    : QObject(parent)
{
    _tick.setSingleShot(true);
    _tick.setTimerType(Qt::PreciseTimer);
    connect(&_tick, &QTimer::timeout, this, &TrafficMeter::closeWindow);
    armForNextSecond();
}

void TrafficMeter::addUp(qint64 bytes)
{
    _uploadTotal += bytes;
    _windowUp += bytes;
}

void TrafficMeter::addDown(qint64 bytes)
{
    _downloadTotal += bytes;
    _windowDown += bytes;
}

void TrafficMeter::closeWindow()
{
    // A timer may fire a little early: wait for the boundary itself, or the
    // next window would close a moment later with almost nothing in it.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now < _boundary) {
        _tick.start(static_cast<int>(_boundary - now));
        return;
    }
    _lastUp = std::exchange(_windowUp, 0);
    _lastDown = std::exchange(_windowDown, 0);
    armForNextSecond();
    emit windowClosed(_lastUp, _lastDown);
}

void TrafficMeter::armForNextSecond()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    _boundary = (now / 1000 + 1) * 1000;
    _tick.start(static_cast<int>(_boundary - now));
}
