#pragma once

#include <QtGlobal>

class QObject;

// Clients of calls that outlive the object that started them (a release
// sent as its controller goes), listed by thread, so that an end that can
// wait no longer takes them away: each call then ends at the next turn of
// its thread's event loop, and its frames with it.
namespace DetachedClients {

// Lists `client`, an object of the calling thread; the number to unlist it by
// (a deleted client's address may come back as another's).
quint64 list(QObject* client);

// True when the client was still listed, and is no longer: it is the
// caller's to delete then. False once abandon() has deleted it.
bool unlist(quint64 number);

// Deletes the calling thread's listed clients.
void abandon();

} // namespace DetachedClients
