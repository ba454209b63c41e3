#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

struct HttpAnswer {
    int status = 0; // 0: no answer
    QByteArray body;
};

// One request, waited for (at most 5 s) with the event loop running, without
// any proxy. For tests that check what a server answers.
HttpAnswer httpCall(const QByteArray& method, const QUrl& url, const QByteArray& body = {},
                    const QList<QPair<QByteArray, QByteArray>>& headers = {});
