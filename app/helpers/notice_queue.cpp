/*
 * Keeps the notice on display at the front of the queue. The timer, dismissing and actions all
 * move on through advance(), which announces the next front or an empty queue.
 */
#include "notice_queue.h"

NoticeQueue::NoticeQueue(std::chrono::milliseconds displayTime, QObject* parent)
    : QObject(parent)
{
    _timer.setSingleShot(true);
    _timer.setInterval(displayTime);
    connect(&_timer, &QTimer::timeout, this, &NoticeQueue::advance);
}

NoticeQueue& NoticeQueue::instance()
{
    static NoticeQueue queue;
    return queue;
}

void NoticeQueue::setWindowAvailable(bool available)
{
    _windowAvailable = available;
    if (!available && !_queue.empty()) {
        _timer.stop();
        _queue.clear();
        emit currentChanged();
    }
}

QString NoticeQueue::actionLabel() const
{
    return _queue.empty() || !_queue.front().action ? QString() : _queue.front().action->label;
}

void NoticeQueue::post(Notice notice)
{
    if (!_windowAvailable)
        return;
    _queue.push_back(std::move(notice));
    // Later notices only wait, so posting does not restart the front one's timer.
    if (_queue.size() == 1)
        showFront();
}

void NoticeQueue::showFront()
{
    emit currentChanged();
    if (!_queue.empty() && !_queue.front().action)
        _timer.start();
}

void NoticeQueue::advance()
{
    if (_queue.empty())
        return;
    // Otherwise the rest of a dismissed notice's time would cut the next one short.
    _timer.stop();
    _queue.pop_front();
    showFront();
}

void NoticeQueue::triggerAction()
{
    if (_queue.empty() || !_queue.front().action)
        return;
    // Copied because advance() destroys the front notice; the handler runs last, so it may post
    // again.
    const std::function<void()> handler = _queue.front().action->handler;
    advance();
    if (handler)
        handler();
}

void NoticeQueue::dismiss()
{
    advance();
}
