#pragma once

#include "helpers/notice_queue.h"

#include <QStringList>
#include <QTimer>

namespace test {

// Opens the window for notices while it lives and records each one as
// "kind: text", dismissing it so the next can show.
class NoticeLog {
public:
    NoticeLog()
    {
        NoticeQueue& queue = NoticeQueue::instance();
        queue.setWindowAvailable(true);
        _connection = QObject::connect(&queue, &NoticeQueue::currentChanged, [this, &queue] {
            if (queue.text().isEmpty() && queue.kind().isEmpty())
                return;
            entries.append(queue.kind() + QStringLiteral(": ") + queue.text());
            if (!queue.actionLabel().isEmpty())
                actions.append(queue.actionLabel());
            QTimer::singleShot(0, &queue, [&queue] { queue.dismiss(); });
        });
    }
    ~NoticeLog()
    {
        QObject::disconnect(_connection);
        NoticeQueue::instance().setWindowAvailable(false);
    }
    NoticeLog(const NoticeLog&) = delete;
    NoticeLog& operator=(const NoticeLog&) = delete;

    QStringList entries;
    QStringList actions; // labels of the notices that had one

private:
    QMetaObject::Connection _connection;
};

} // namespace test
