#include "detached_clients.h"

#include <QObject>
#include <QThread>

#include <mutex>
#include <vector>

namespace {

struct Listed {
    quint64 number;
    QObject* client;
    QThread* thread; // only this thread deletes the client
};

std::mutex lock;
std::vector<Listed> listed;
quint64 lastNumber = 0;

} // namespace

quint64 DetachedClients::list(QObject* client)
{
    const std::lock_guard guard(lock);
    listed.push_back({++lastNumber, client, QThread::currentThread()});
    return lastNumber;
}

bool DetachedClients::unlist(quint64 number)
{
    const std::lock_guard guard(lock);
    return std::erase_if(listed, [number](const Listed& l) { return l.number == number; }) > 0;
}

void DetachedClients::abandon()
{
    std::vector<QObject*> mine;
    {
        const std::lock_guard guard(lock);
        std::erase_if(listed, [&mine](const Listed& l) {
            if (l.thread != QThread::currentThread())
                return false;
            mine.push_back(l.client);
            return true;
        });
    }
    qDeleteAll(mine);
}
