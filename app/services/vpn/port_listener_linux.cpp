/*
 * Answers from procfs in two steps joined by socket inode. The kernel's TCP tables give the inodes
 * listening on the port, then the process's descriptor links are searched for one of them. The
 * tables are read afresh on each call.
 */
#include "port_listener.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <unistd.h>

namespace {

// The inodes of the sockets listening on the port over loopback or every
// address, from /proc/net/tcp and tcp6 ("sl local rem st ... inode").
QSet<QByteArray> listeningSockets(quint16 port)
{
    // The tables write ports as four upper-case hex digits: 7890 becomes "1ED2", 80 becomes
    // "0050".
    const QByteArray hexPort = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    const QList<QByteArray> addresses{"0100007F", "00000000", // IPv4
                                      "00000000000000000000000001000000",
                                      "00000000000000000000000000000000",  // IPv6
                                      "0000000000000000FFFF00000100007F"}; // ::ffff:127.0.0.1
    QSet<QByteArray> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        // A table that cannot be opened is skipped, so the other one still counts.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the header
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "0A") // TCP_LISTEN
                continue;
            const QList<QByteArray> local = fields[1].split(':');
            if (local.size() == 2 && local[1] == hexPort && addresses.contains(local[0]))
                inodes.insert(fields[9]);
        }
    }
    return inodes;
}

} // namespace

PortListener PortListener::of(quint16 port, qint64 pid)
{
    const QSet<QByteArray> inodes = listeningSockets(port);
    PortListener found;
    found.listening = !inodes.isEmpty();
    // Without a positive pid only `listening` is answered.
    if (!found.listening || pid <= 0)
        return found;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // Socket links point at no real file, and QDir lists such dangling links only with System.
    for (const QString& fd :
         fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64];
        const ssize_t size =
            ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target);
        // "socket:[12345]"
        const QByteArray link(target, size > 0 ? size : 0);
        // readlink adds no terminator, hence the explicit size; a failed call gives an empty link.
        // "socket:[12345]" has 14 characters, so mid(8, 5) yields "12345".
        if (link.startsWith("socket:[") && link.endsWith(']') &&
            inodes.contains(link.mid(8, link.size() - 9))) {
            found.byProcess = true;
            break;
        }
    }
    return found;
}
