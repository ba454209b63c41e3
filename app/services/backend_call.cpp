/*
 * Each request method builds a request with requestFor, starts it on the network manager for
 * account calls and passes the running reply to exchange, which waits under a time and size limit.
 * An exchange that gets no answer ends in Failure; an answer comes back as a BackendReply with its
 * status unjudged, so callers must check it before they use decode or replyMessage. One counter,
 * shared by every exchange, feeds pending().
 */
#include "backend_call.h"

#include "awaited_reply.h"
#include "backend_headers.h"
#include "helpers/config.h"
#include "thread_network.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QUrl>

#include <atomic>

namespace {

QNetworkAccessManager& network()
{
    return ThreadNetwork::get(ThreadNetwork::Kind::account);
}

// The path is parsed as part of the URL: "a/b" gives base + "/api/a/b", and a '?' in it starts the
// query.
QNetworkRequest requestFor(const QString& path, BackendCall::Auth auth)
{
    QNetworkRequest request(QUrl(Config::backendUrl() + QStringLiteral("/api/") + path));
    BackendHeaders::apply(request, auth == BackendCall::Auth::bearer);
    return request;
}

// Atomic, so exchanges on different threads can count and pending() can read without a lock.
std::atomic<int> inFlight = 0;

QCoro::Task<BackendReply> exchange(QNetworkReply* sent,
                                   std::chrono::milliseconds limit = BackendCall::answerLimit)
{
    ++inFlight;
    // The guard lowers the count on every way out: a reply, a Failure, or the coroutine being
    // destroyed while it waits.
    const auto ended = qScopeGuard([] { --inFlight; });
    AwaitedReply::Limits limits;
    limits.answer = limit;
    limits.maxBytes = BackendCall::maxReplyBytes;
    const AwaitedReply::Result reply = co_await AwaitedReply::await(sent, limits, nullptr);
    if (!reply.answered())
        throw BackendCall::Failure(reply.error.toStdString());
    co_return BackendReply{reply.status, reply.reason, reply.body};
}

} // namespace

int BackendCall::pending()
{
    return inFlight;
}

// Parameters are taken by value because the coroutine keeps its own copies; a reference could
// dangle after the first suspension.
QCoro::Task<BackendReply> BackendCall::get(QString path, Auth auth, std::chrono::milliseconds limit)
{
    co_return co_await exchange(network().get(requestFor(path, auth)), limit);
}

QCoro::Task<BackendReply> BackendCall::postJson(QString path, nlohmann::ordered_json body,
                                                Auth auth, std::chrono::milliseconds limit)
{
    co_return co_await exchange(
        network().post(requestFor(path, auth), QByteArray::fromStdString(body.dump())), limit);
}

QCoro::Task<BackendReply> BackendCall::postForm(QString path, Fields fields)
{
    auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto& [name, value] : fields) {
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"%1\"").arg(name));
        part.setBody(value.toUtf8());
        form->append(part);
    }
    // requestFor has already set the JSON content type, so it must be overwritten before the post,
    // or the backend would not learn the boundary between the parts.
    QNetworkRequest request = requestFor(path, Auth::bearer);
    // The form's own type and boundary, whatever the caller asked for.
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + form->boundary());
    QNetworkReply* reply = network().post(request, form);
    // The post does not take ownership of the form, which must live as long as the reply reads
    // from it. Making it the reply's child frees both together.
    form->setParent(reply);
    co_return co_await exchange(reply);
}

QString BackendCall::replyMessage(const nlohmann::ordered_json& reply, const QString& fallback)
{
    // The key is checked first because operator[] on a const object requires it to exist.
    if (!reply.is_object() || !reply.contains("text") || reply["text"].is_null())
        return fallback;
    const auto& text = reply["text"];
    // {"text":["a",2]} gives "a" and "2" on two lines. An empty list gives an empty string, not
    // the fallback.
    if (text.is_array()) {
        QStringList items;
        for (const auto& item : text)
            items.append(item.is_string() ? QString::fromStdString(item.get<std::string>())
                                          : QString::fromStdString(item.dump()));
        return items.join(QLatin1Char('\n'));
    }
    return text.is_string() ? QString::fromStdString(text.get<std::string>())
                            : QString::fromStdString(text.dump());
}

nlohmann::ordered_json BackendCall::decode(const QByteArray& body)
{
    try {
        // An empty body is a parse error too, so it ends in Failure.
        return nlohmann::ordered_json::parse(body.toStdString());
    } catch (const nlohmann::json::exception& e) {
        throw Failure(std::string("the reply is not JSON: ") + e.what());
    }
}
