/*
 * Sends the request from a manager of its own and spins an event loop until the reply finishes, so
 * a server in the same thread can answer.
 */
#include "http_call.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>

HttpAnswer httpCall(const QByteArray& method, const QUrl& url, const QByteArray& body,
                    const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    if (!body.isEmpty() && request.rawHeader("Content-Type").isEmpty())
        request.setRawHeader("Content-Type", "application/json");
    QNetworkReply* reply = network.sendCustomRequest(request, method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The spy counts only later signals; waiting on a finished reply would use up the whole
    // timeout.
    if (!reply->isFinished())
        finished.wait(5000);
    // Without a response the attribute is an invalid QVariant, which toInt() turns into 0.
    HttpAnswer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      reply->readAll()};
    delete reply;
    return answer;
}
