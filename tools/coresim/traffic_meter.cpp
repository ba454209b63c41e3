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
    _lastUp = std::exchange(_windowUp, 0);
    _lastDown = std::exchange(_windowDown, 0);
    armForNextSecond();
}

void TrafficMeter::armForNextSecond()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    _tick.start(static_cast<int>(1000 - now % 1000));
}
