#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

class QNetworkRequest;

// The headers of every backend request, in one place: the JSON content type
// and, for calls made for the signed-in user, "Bearer " + the token stored
// at that moment ("Bearer " alone when there is none).
class BackendHeaders {
public:
    using List = QList<QPair<QByteArray, QByteArray>>;

    static List build(bool withToken);
    static void apply(QNetworkRequest& request, bool withToken);
};
