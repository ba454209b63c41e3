/*
 * Serves a simulated backend on loopback: a JSON API, two text pages, DNS over HTTPS and
 * development controls, over plain HTTP and through a TLS front that hands its requests to the
 * same object. handleRequest logs a request, takes a scripted reply if one is queued for its
 * endpoint and otherwise asks route, which passes API calls on to a route table. Handlers check
 * their input, read or change the shared _state and return a Reply. deliver then sends that reply
 * at once, later or on release, or drops the connection instead. start has to run first, since
 * baseUrl is built from the port it obtains.
 */
#include "backend_server.h"

#include "helpers/config.h"
#include "multipart_form.h"
#include "secrets.h"

#include <QElapsedTimer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace {

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The names are compared with Route::method in api, so they must match the table's spelling
// exactly. "OTHER" matches no route there, which turns an unlisted method on a known endpoint into
// a 405.
QString methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return QStringLiteral("GET");
    case QHttpServerRequest::Method::Put:
        return QStringLiteral("PUT");
    case QHttpServerRequest::Method::Delete:
        return QStringLiteral("DELETE");
    case QHttpServerRequest::Method::Post:
        return QStringLiteral("POST");
    case QHttpServerRequest::Method::Head:
        return QStringLiteral("HEAD");
    case QHttpServerRequest::Method::Options:
        return QStringLiteral("OPTIONS");
    case QHttpServerRequest::Method::Patch:
        return QStringLiteral("PATCH");
    default:
        return QStringLiteral("OTHER");
    }
}

// Text members that a request must carry; the first missing ones, in the
// validation style of the backend ("The phone field is required.").
QJsonArray missing(const QJsonObject& body, const QStringList& names)
{
    // A member of the wrong type counts as absent: {"phone": 123} and {"phone": "  "} both yield
    // "The phone field is required." An empty array means that nothing is wrong.
    QJsonArray problems;
    for (const QString& name : names)
        if (!body.value(name).isString() || body.value(name).toString().trimmed().isEmpty())
            problems.append(QStringLiteral("The %1 field is required.").arg(name));
    return problems;
}

// Accepts only JSON numbers without a fraction: 3.0 gives 3, while 3.5 is cut to 3, no longer
// equals itself and gives nullopt. The text "7" and an absent member give nullopt too, so callers
// need one check for every kind of bad value.
std::optional<qint64> integer(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (d != static_cast<double>(static_cast<qint64>(d)))
        return std::nullopt;
    return static_cast<qint64>(d);
}

// Qt's HTTP server logs whole requests at debug level, bearer tokens and
// passwords included: keep that off whatever the logging rules say.
QLoggingCategory::CategoryFilter earlierFilter = nullptr;

void quietHttpServer(QLoggingCategory* category)
{
    // Still null while installFilter makes its first pass: Qt runs the new filter over the
    // existing categories before it returns the old one.
    if (earlierFilter)
        earlierFilter(category);
    // Runs after the earlier filter so that it has the last word. The 13 characters compared are
    // the whole of "qt.httpserver", which makes this a prefix match that also covers its
    // subcategories.
    if (qstrncmp(category->categoryName(), "qt.httpserver", 13) == 0)
        category->setEnabled(QtDebugMsg, false);
}

// Capture 1 is the collection and capture 3 the action with its slash, or empty. Only digits count
// as an id, so "yaml-config/heartbeat" does not match and stays a literal endpoint.
const QRegularExpression
    idPath(QStringLiteral("^(users|yaml-config)/(\\d+)(/(connect|release))?$"));

} // namespace

// Header names are compared without regard to case, as HTTP requires, and the first match wins. An
// absent header reads as an empty array, the same as one sent empty.
QByteArray BackendServer::LoggedRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// Keeps a reference to the backend and no state of its own, so requests over TLS share the
// scripts, the log and the users with those over plain HTTP. The backend must outlive it.
TlsFront::TlsFront(BackendServer& backend)
    : _backend(backend)
{}

bool TlsFront::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    return _backend.handleRequest(request, socket);
}

void TlsFront::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    _backend.missingHandler(request, socket);
}

BackendServer::BackendServer(QObject* parent)
    : QAbstractHttpServer(parent)
    , _nodes(4, this)
    , _certificate(DevCertificate::generate())
    , _tls(*this)
{
    static const bool quiet = [] {
        // Must happen once per process, however many servers are created. A second installation
        // would return quietHttpServer itself as the earlier filter, and the filter would then
        // call itself without end.
        earlierFilter = QLoggingCategory::installFilter(quietHttpServer);
        return true;
    }();
    Q_UNUSED(quiet);
    // The TLS front gets its generated certificate and key here, before start makes it listen.
    _tls.sslSetup(_certificate.certificate, _certificate.key);
}

// Port 0 lets the system choose a free port; the TLS front always asks for one that way. The
// result is the plain port only when both servers listen, and 0 if either fails, so a caller has
// one value to test.
quint16 BackendServer::start(quint16 port)
{
    _port = listen(QHostAddress::LocalHost, port);
    if (_port != 0)
        _tlsPort = _tls.listen(QHostAddress::LocalHost, 0);
    return _tlsPort != 0 ? _port : 0;
}

QString BackendServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

QString BackendServer::dohUrl() const
{
    // A non-zero shownTlsPort replaces the real port in the URL given to clients, without changing
    // where the TLS front listens.
    return QStringLiteral("https://127.0.0.1:%1/dns-query")
        .arg(shownTlsPort ? shownTlsPort : _tlsPort);
}

// Queues the reply count times behind those already waiting for the endpoint; a count of 0 or less
// adds nothing. The key is the form endpointOf produces, such as "users/{id}" or "login", without
// "/api/" and without a method.
void BackendServer::script(const QString& endpoint, const Reply& reply, int count)
{
    for (int i = 0; i < count; ++i)
        _scripts[endpoint].push_back(reply);
}

// Compares the full path as it was requested, so "/api/users/3" finds requests while the pattern
// "users/{id}" used for scripts does not.
QList<BackendServer::LoggedRequest> BackendServer::requestsTo(const QString& path) const
{
    QList<LoggedRequest> matching;
    for (const LoggedRequest& r : _requests)
        if (r.path == path)
            matching.append(r);
    return matching;
}

QByteArray BackendServer::success(QJsonObject members)
{
    // Overwrites a "type" the caller may have set. The object is taken by value, so the caller's
    // own copy keeps its members.
    members.insert(QStringLiteral("type"), QStringLiteral("success"));
    return json(members);
}

// The text may be a string or an array: validation failures pass a list of problems, single
// refusals a plain sentence. The type can carry a more exact reason, as allocate does with
// "no_subscription".
QByteArray BackendServer::error(const QJsonValue& text, const QString& type)
{
    return json({{QStringLiteral("type"), type}, {QStringLiteral("text"), text}});
}

bool BackendServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    QElapsedTimer handling;
    handling.start();
    Incoming in{methodName(request.method()), request.url().path(), request.headers(),
                request.body()};
    // Logged before anything is decided, so scripted, refused and oversized requests are on record
    // as well. A call that asks for the log over "/__sim/requests" therefore finds itself as the
    // last entry.
    _requests.append(in);

    const QString endpoint = endpointOf(in.path);
    Reply reply;
    // Scripts come before the size limit, the sign-in check and the method check, so a scripted
    // endpoint answers any caller with any method. Paths outside "/api/" have an empty endpoint
    // and are never scripted. A queue that has run dry falls through to normal handling.
    if (auto it = _scripts.find(endpoint);
        !endpoint.isEmpty() && it != _scripts.end() && !it->empty()) {
        // A scripted reply stands in for the endpoint: no state changes.
        reply = it->front();
        // Taken off the queue once copied, so two queued replies answer two requests and the third
        // reaches the real handler.
        it->pop_front();
    } else if (in.body.size() > maxBodyBytes) {
        reply = {413, error(QStringLiteral("The request is too large."))};
    } else {
        reply = route(in, endpoint);
    }
    // Only the request line and the status: bodies carry passwords and tokens.
    std::printf("%s %s -> %d\n", qPrintable(in.method), qPrintable(in.path), reply.status);
    // Flushed line by line so that a program reading the output through a pipe sees each request
    // as it is answered.
    std::fflush(stdout);
    deliver(request, socket, reply);
    // Counts only the work done in this call. The wait of a delayed or held reply is not in it,
    // because that reply is sent later from a timer.
    _busy += std::chrono::nanoseconds(handling.nsecsElapsed());
    // Each request is claimed as handled, unknown paths included, since route answers those with
    // its own 404.
    return true;
}

void BackendServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    deliver(request, socket, {404, error(QStringLiteral("Not found."))});
}

// Reset takes precedence over held, and held over the delay, so a held reply ignores its delayMs.
// The timers have the socket as their context, which means that nothing is sent once the client's
// connection object is gone.
void BackendServer::deliver(const QHttpServerRequest& request, QTcpSocket* socket,
                            const Reply& reply)
{
    if (reply.reset) {
        // Drops the connection without a response, so no responder is made. Even with a delay of 0
        // the abort waits for the event loop and does not pull the socket away while the request
        // is still being handled.
        QTimer::singleShot(reply.delayMs, socket, [socket] { socket->abort(); });
        return;
    }
    // A responder can be moved but not copied, while the send function below has to be copyable to
    // serve as a timer callback. The shared pointer gives its copies one responder and keeps it
    // alive until the reply is written.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    // Captures the reply by value, because the caller's Reply no longer exists when a timer fires.
    const auto send = [responder, reply] {
        responder->write(reply.body, reply.contentType,
                         static_cast<QHttpServerResponder::StatusCode>(reply.status));
    };
    if (reply.held) {
        // A child of the socket and not started here: it waits for releaseHeld, and it is
        // destroyed together with the connection if the client gives up first.
        auto* hold = new QTimer(socket);
        hold->setSingleShot(true);
        connect(hold, &QTimer::timeout, socket, send);
        _held << hold;
    } else if (reply.delayMs <= 0) {
        send();
    } else {
        QTimer::singleShot(reply.delayMs, socket, send);
    }
}

// Returns how many replies were really let go; holds whose connection has closed have become null
// pointers and are not counted. With three held and one client gone, the result is 2.
int BackendServer::releaseHeld()
{
    int released = 0;
    // Swapping in an empty list first means that a second call cannot release the same replies
    // again.
    for (const QPointer<QTimer>& hold : std::exchange(_held, {}))
        if (hold) {
            // The reply goes out from the event loop, after this function has returned, not during
            // the call.
            hold->start(0);
            ++released;
        }
    return released;
}

// Turns a path into the key used by both the route table and the scripts.
// "/api/yaml-config/7/connect" loses its first 5 characters and becomes
// "yaml-config/{id}/connect"; "/api/login" becomes "login". A path outside "/api/" gives an empty
// string.
QString BackendServer::endpointOf(const QString& path)
{
    if (!path.startsWith(QLatin1String("/api/")))
        return {};
    const QString endpoint = path.mid(5);
    if (const auto m = idPath.match(endpoint); m.hasMatch())
        return m.captured(1) + QStringLiteral("/{id}") + m.captured(3);
    return endpoint;
}

// Paths outside the API are matched in full or by prefix before the endpoint is looked at, because
// endpointOf has nothing to say about them. None of these asks for a sign-in.
BackendServer::Reply BackendServer::route(const Incoming& in, const QString& endpoint)
{
    const QString path = in.path;
    if (path == QLatin1String("/dns-query"))
        return dnsQuery(in);
    if (path == QLatin1String("/privacy-policy") || path == QLatin1String("/terms-and-condition")) {
        const QString title = path == QLatin1String("/privacy-policy")
                                  ? QStringLiteral("Privacy Policy")
                                  : QStringLiteral("Terms and Conditions");
        return {
            200,
            QStringLiteral("<!doctype html><html><head><title>%1</title></head><body><h1>%1</h1>"
                           "<p>Development backend.</p></body></html>")
                .arg(title)
                .toUtf8(),
            "text/html; charset=utf-8"};
    }
    // With devControl off, the control paths answer with the same 404 as an unknown path.
    if (path.startsWith(QLatin1String("/__sim/")))
        return devControl ? simControl(in) : Reply{404, error(QStringLiteral("Not found."))};
    if (endpoint.isEmpty())
        return {404, error(QStringLiteral("Not found."))};
    return api(in, endpoint);
}

// Returns the user behind the bearer token, or null with refusal filled in; on success refusal is
// left untouched. The scheme is matched exactly, with its capital and one space, and the 7
// characters of "Bearer " are cut off to get the token.
SimUser* BackendServer::authenticate(const Incoming& in, Reply& refusal)
{
    const QByteArray header = in.header("Authorization");
    bool revoked = false;
    SimUser* user = header.startsWith("Bearer ")
                        ? _state.userForToken(QString::fromUtf8(header.mid(7)), &revoked)
                        : nullptr;
    // Both cases are a 401, but the text tells a client whose token was revoked from one that
    // never had a valid token.
    if (!user)
        refusal = {401, error(revoked ? QStringLiteral("signed in elsewhere")
                                      : QStringLiteral("Unauthenticated."))};
    return user;
}

// Each entry gives the endpoint, the method, whether a sign-in is needed, the kind of body and the
// handler. api checks the first four before it calls the handler, so a handler marked as signed-in
// may use c.user without a null test, and the others must not use it. The table is built on the
// first call and then shared.
const QList<BackendServer::Route>& BackendServer::routes()
{
    using B = Body;
    const QLatin1String get("GET");
    const QLatin1String post("POST");
    // Lambdas rather than members: most routes are a few lines, and the
    // table reads as the backend's interface.
    static const QList<Route> table{
        {QLatin1String("version"), get, false, B::none,
         [](BackendServer& s, Call&) -> Reply {
             return {200, json({{QStringLiteral("desktop_version"), s._state.desktopVersion},
                                {QStringLiteral("desktop_link"), s._state.desktopLink}})};
         }},
        {QLatin1String("plan/all"), get, false, B::none,
         [](BackendServer& s, Call&) -> Reply {
             QJsonArray plans;
             for (const SimPlan& plan : s._state.plans())
                 plans.append(s._state.planJson(plan));
             return {200, QJsonDocument(plans).toJson(QJsonDocument::Compact)};
         }},
        {QLatin1String("setting-data"), get, false, B::none,
         [](BackendServer& s, Call&) -> Reply {
             return {200, json(s._state.settings)};
         }},
        {QLatin1String("login"), post, false, B::json,
         [](BackendServer& s, Call& c) { return s.login(c.json); }},
        {QLatin1String("register"), post, false, B::json,
         [](BackendServer& s, Call& c) { return s.registerUser(c.json); }},
        {QLatin1String("forget-password-get-otp"), post, false, B::json,
         [](BackendServer& s, Call& c) { return s.sendResetCode(c.json); }},
        {QLatin1String("forget-password-update"), post, false, B::json,
         [](BackendServer& s, Call& c) { return s.resetPassword(c.json); }},

        {QLatin1String("users/{id}"), get, true, B::none,
         [](BackendServer& s, Call& c) -> Reply {
             // The account is looked up before its owner is compared, so an unknown id gives 404
             // and another user's id gives 403.
             SimUser* wanted = s._state.user(c.id);
             if (!wanted)
                 return {404, error(QStringLiteral("No such user."))};
             if (wanted->id != c.user->id)
                 return {403, error(QStringLiteral("This is not your account."))};
             return {200, json(s._state.userJson(*wanted))};
         }},
        {QLatin1String("yaml-config/allocate"), post, true, B::json,
         [](BackendServer& s, Call& c) { return s.allocate(*c.user); }},
        {QLatin1String("yaml-config/{id}/connect"), post, true, B::none,
         [](BackendServer& s, Call& c) { return s.confirm(*c.user, c.id); }},
        {QLatin1String("yaml-config/{id}/release"), post, true, B::none,
         [](BackendServer& s, Call& c) -> Reply {
             SimAllocation* a = s._state.allocation(c.id);
             // Another user's allocation gets the same answer as one that does not exist.
             if (!a || a->userId != c.user->id)
                 return {404, error(QStringLiteral("No such allocation."))};
             s._state.release(*a);
             return {200, success()};
         }},
        {QLatin1String("yaml-config/heartbeat"), post, true, B::json,
         [](BackendServer& s, Call& c) { return s.heartbeat(*c.user, c.json); }},
        {QLatin1String("vpn-session/start"), post, true, B::json,
         [](BackendServer& s, Call& c) -> Reply {
             const auto configId = integer(c.json.value(QStringLiteral("config_id")));
             if (!configId)
                 return {422, error(QJsonArray{
                                  QStringLiteral("The config id field must be an integer.")})};
             return {200, success({{QStringLiteral("session_id"),
                                    s._state.openSession(*c.user, *configId).id}})};
         }},
        {QLatin1String("vpn-session/end"), post, true, B::json,
         [](BackendServer& s, Call& c) -> Reply {
             const auto sessionId = integer(c.json.value(QStringLiteral("session_id")));
             // A session_id that is not an integer ends up as a null session, and so as the 404
             // below rather than a 422.
             SimSession* session = sessionId ? s._state.session(*sessionId) : nullptr;
             if (!session || session->userId != c.user->id)
                 return {404, error(QStringLiteral("No such session."))};
             // The three figures are checked before the session is touched. A refused request
             // leaves it open and unchanged, and the dereferences below always have a value.
             for (const char* key : {"duration", "upload", "download"})
                 if (!integer(c.json.value(QLatin1String(key))))
                     return {422,
                             error(QJsonArray{QStringLiteral("The %1 field must be an integer.")
                                                  .arg(QLatin1String(key))})};
             session->open = false;
             session->duration = *integer(c.json.value(QStringLiteral("duration")));
             session->upload = *integer(c.json.value(QStringLiteral("upload")));
             session->download = *integer(c.json.value(QStringLiteral("download")));
             return {200, success()};
         }},
        {QLatin1String("save-data"), post, true, B::form,
         [](BackendServer&, Call& c) -> Reply {
             // The form names its user as text, which has to match the signed-in user's id
             // exactly: for user 7, "7" passes and "07" does not.
             if (c.form.value(QStringLiteral("user_id")) != QString::number(c.user->id))
                 return {403, error(QStringLiteral("This is not your account."))};
             bool okUse = false;
             bool okTime = false;
             const qint64 dataUse = c.form.value(QStringLiteral("data_use")).toLongLong(&okUse);
             const qint64 time = c.form.value(QStringLiteral("time_duration")).toLongLong(&okTime);
             if (!okUse || !okTime)
                 return {422, error(QJsonArray{
                                  QStringLiteral("data_use and time_duration must be numbers.")})};
             // The totals sent replace the stored ones; they are not added to them. Both were
             // parsed first, so one bad number changes neither.
             c.user->dataUse = dataUse;
             c.user->timeDuration = time;
             return {200, success()};
         }},
        {QLatin1String("user-active"), post, true, B::form,
         [](BackendServer&, Call& c) -> Reply {
             if (c.form.value(QStringLiteral("user_id")) != QString::number(c.user->id))
                 return {403, error(QStringLiteral("This is not your account."))};
             // Only the exact text "1" means active; an absent field or "true" sets the user
             // inactive.
             c.user->active = c.form.value(QStringLiteral("active")) == QLatin1String("1");
             return {200, success()};
         }},
        {QLatin1String("user-subscription"), post, true, B::form,
         [](BackendServer& s, Call& c) { return s.subscribe(*c.user, c.form); }},
        {QLatin1String("stats/open"), post, true, B::json,
         [](BackendServer& s, Call&) -> Reply {
             ++s._state.statsOpened;
             return {200, success()};
         }},
    };
    return table;
}

// Checks in a fixed order: sign-in, endpoint, method, body, then the handler. The id is the fourth
// part of the path split at slashes: "/api/yaml-config/7/connect" gives "", "api", "yaml-config",
// "7" and so 7. Where that part is absent or not a number the id is 0.
BackendServer::Reply BackendServer::api(const Incoming& in, const QString& endpoint)
{
    const Route* known = nullptr; // the endpoint, with any method
    const Route* route = nullptr; // the endpoint with this method
    for (const Route& r : routes()) {
        if (r.endpoint != endpoint)
            continue;
        // One endpoint may have several entries, one per method. The first stands for the endpoint
        // when the sign-in rule is looked up, so entries that share an endpoint should agree on
        // it.
        known = known ? known : &r;
        if (r.method == in.method)
            route = &r;
    }
    // What is not open is nobody's business but a signed-in user's.
    Call call{in, {}, {}, nullptr, in.path.section(QLatin1Char('/'), 3, 3).toLongLong()};
    // Without a valid token an unknown endpoint answers 401 and only a signed-in user sees its
    // 404. A GET on "login", which is open, goes straight on to the 405.
    if (!known || known->signedIn) {
        Reply refusal;
        call.user = authenticate(in, refusal);
        if (!call.user)
            return refusal;
    }
    if (!known)
        return {404, error(QStringLiteral("Not found."))};
    if (!route)
        return {405, error(QStringLiteral("Method not allowed."))};

    if (route->body == Body::json) {
        // An empty body is read as "{}", so the handler can name the fields it lacks in a 422. A
        // body that is valid JSON but not an object, such as "[1]", is refused with 400.
        QJsonParseError parseError;
        const QJsonDocument doc =
            QJsonDocument::fromJson(in.body.isEmpty() ? "{}" : in.body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject())
            return {400, error(QStringLiteral("The request body must be a JSON object."))};
        call.json = doc.object();
    } else if (route->body == Body::form) {
        const auto form = MultipartForm::parse(in.header("Content-Type"), in.body);
        if (!form)
            return {400, error(QStringLiteral("The request body must be a multipart form."))};
        call.form = *form;
    }
    return route->handle(*this, call);
}

BackendServer::Reply BackendServer::login(const QJsonObject& body)
{
    if (const QJsonArray problems =
            missing(body, {QStringLiteral("phone"), QStringLiteral("password")});
        !problems.isEmpty())
        return {422, error(problems)};
    // An unknown phone number and a wrong password share one answer, which does not reveal whether
    // the number is registered.
    SimUser* user = _state.userByPhone(body.value(QStringLiteral("phone")).toString());
    if (!user || !Secrets::verifyPassword(body.value(QStringLiteral("password")).toString(),
                                          user->passwordHash))
        return {401, error(QStringLiteral("The phone number or password is wrong."))};
    const QString token = _state.signIn(*user);
    QJsonObject reply{{QStringLiteral("token"), token},
                      {QStringLiteral("user"), _state.userJson(*user)}};
    // A banned user has still been signed in above and gets the token and user members, but with
    // type "error" and status 200. success is not used here, since it would overwrite that type.
    if (user->banned) {
        // The client reads the blocked state from user.status == 0.
        reply.insert(QStringLiteral("type"), QStringLiteral("error"));
        reply.insert(QStringLiteral("text"),
                     QJsonArray{QStringLiteral("该账号已被封禁"), QStringLiteral("请联系客服")});
        return {200, json(reply)};
    }
    return {200, success(reply)};
}

// Collects each problem before answering, so a form can show them together. The format checks skip
// empty values, which missing has already reported: an empty password is "required" but not also
// "too short".
BackendServer::Reply BackendServer::registerUser(const QJsonObject& body)
{
    QJsonArray problems =
        missing(body, {QStringLiteral("phone"), QStringLiteral("email"), QStringLiteral("password"),
                       QStringLiteral("password_confirmation"), QStringLiteral("name")});
    const QString email = body.value(QStringLiteral("email")).toString();
    const QString password = body.value(QStringLiteral("password")).toString();
    const QString phone = body.value(QStringLiteral("phone")).toString();
    if (!email.isEmpty() && !email.contains(QLatin1Char('@')))
        problems.append(QStringLiteral("The email must be a valid email address."));
    if (!password.isEmpty() && password.size() < 6)
        problems.append(QStringLiteral("The password must be at least 6 characters."));
    if (password != body.value(QStringLiteral("password_confirmation")).toString())
        problems.append(QStringLiteral("The password confirmation does not match."));
    if (!phone.isEmpty() && _state.userByPhone(phone))
        problems.append(QStringLiteral("The phone has already been taken."));
    if (!email.isEmpty() && _state.userByEmail(email))
        problems.append(QStringLiteral("The email has already been taken."));
    if (!problems.isEmpty())
        return {422, error(problems)};
    // Reached only with no problems left, so no user is created from a request that is refused.
    SimUser& user =
        _state.addUser(phone, body.value(QStringLiteral("name")).toString(), email, password);
    return {201, success({{QStringLiteral("token"), _state.signIn(user)},
                          {QStringLiteral("user"), _state.userJson(user)}})};
}

BackendServer::Reply BackendServer::sendResetCode(const QJsonObject& body)
{
    if (const QJsonArray problems = missing(body, {QStringLiteral("email")}); !problems.isEmpty())
        return {422, error(problems)};
    const QString email = body.value(QStringLiteral("email")).toString();
    // Refused with status 200 and type "error", unlike the 422 for an absent field: a client has
    // to read the type and not just the status.
    if (!_state.userByEmail(email))
        return {200, error(QStringLiteral("We can't find a user with that email address."))};
    const QString code = _state.issueResetCode(email);
    // There is no mail here: the code goes to this server's own log.
    std::printf("[mail] password reset code for %s: %s\n", qPrintable(email), qPrintable(code));
    std::fflush(stdout);
    return {200, success({{QStringLiteral("text"),
                           QStringLiteral("We have emailed your reset code.")}})};
}

BackendServer::Reply BackendServer::resetPassword(const QJsonObject& body)
{
    // Absent fields give a 422 with a list; the refusals after that are status 200 with type
    // "error" and a single sentence.
    if (const QJsonArray problems =
            missing(body, {QStringLiteral("email"), QStringLiteral("otp"),
                           QStringLiteral("password"), QStringLiteral("password_confirmation")});
        !problems.isEmpty())
        return {422, error(problems)};
    const QString email = body.value(QStringLiteral("email")).toString();
    const QString password = body.value(QStringLiteral("password")).toString();
    if (password != body.value(QStringLiteral("password_confirmation")).toString())
        return {200, error(QStringLiteral("The password confirmation does not match."))};
    if (password.size() < 6)
        return {200, error(QStringLiteral("The password must be at least 6 characters."))};
    SimUser* user = _state.userByEmail(email);
    // The code is tried last, after the password checks and the user lookup. A request with a
    // mismatched or short password is turned away before consumeResetCode is called, so the user
    // can correct it and send the same code again.
    if (!user || !_state.consumeResetCode(email, body.value(QStringLiteral("otp")).toString()))
        return {200, error(QStringLiteral("The code is invalid or has expired."))};
    user->passwordHash = Secrets::hashPassword(password);
    _state.signIn(*user); // every device signs in again
    return {200,
            success({{QStringLiteral("text"), QStringLiteral("Your password has been reset.")}})};
}

BackendServer::Reply BackendServer::allocate(SimUser& user)
{
    // Each refusal has its own status, so a client can tell a ban (423), no plan (403), too many
    // requests (429) and a full pool (503) apart. Nothing is allocated unless the answer is None.
    switch (_state.checkAllocation(user)) {
    case BackendState::AllocationRefusal::Banned:
        return {423, error(QStringLiteral("该账号已被封禁"))};
    case BackendState::AllocationRefusal::NoPlan:
        return {403, error(QStringLiteral("没有有效的订阅"), QStringLiteral("no_subscription"))};
    case BackendState::AllocationRefusal::TooMany:
        return {429, error(QStringLiteral("Too many requests."))};
    case BackendState::AllocationRefusal::PoolFull:
        return {503, error(QStringLiteral("当前线路已满，请稍后再试"))};
    case BackendState::AllocationRefusal::None:
        break;
    }
    SimAllocation& allocation = _state.allocate(user);
    // The configuration carries this server's own DNS address, or shownTlsPort's, so it has to be
    // built after start has obtained the ports. It leaves here encrypted, never as plain YAML.
    const QByteArray yaml = _nodes.configYaml(dohUrl(), mixedPort);
    return {200,
            success({{QStringLiteral("config_id"), allocation.id},
                     {QStringLiteral("content"),
                      QString::fromLatin1(Secrets::encryptConfig(yaml, Config::configKey()))}})};
}

// The config_id in the answer can differ from the one asked for: an active allocation keeps its
// id, any other is replaced by a new one. A client has to go on with the id it gets back.
BackendServer::Reply BackendServer::confirm(SimUser& user, qint64 id)
{
    if (user.banned)
        return {423, error(QStringLiteral("该账号已被封禁"))};
    SimAllocation* a = _state.allocation(id);
    if (!a || a->userId != user.id)
        return {404, error(QStringLiteral("No such allocation."))};
    // Answered before the limits are looked at, so confirming again works even when the pool is
    // full and does not use up a second place.
    if (a->state == SimAllocation::State::Active)
        return {200, success({{QStringLiteral("config_id"), a->id}})};
    // A released or disabled allocation moves to a fresh one while there is room.
    if (_state.activeAllocations(user.id) >= _state.poolPerUser ||
        _state.activeAllocations() >= _state.poolOverall)
        return {503, error(QStringLiteral("当前线路已满，请稍后再试"))};
    return {200, success({{QStringLiteral("config_id"), _state.allocate(user).id}})};
}

// A ban is tested before the plan and the plan before the allocation, so a banned user with an
// expired plan gets 423 and not 403. A released allocation counts as not found (404), while a
// disabled one gets 410.
BackendServer::Reply BackendServer::heartbeat(SimUser& user, const QJsonObject& body)
{
    if (user.banned)
        return {423, error(QStringLiteral("该账号已被封禁"))};
    if (!user.hasActivePlan(_state.today()))
        return {403, error(QStringLiteral("订阅已过期"))};
    const auto configId = integer(body.value(QStringLiteral("config_id")));
    if (!configId)
        return {422, error(QJsonArray{QStringLiteral("The config id field must be an integer.")})};
    SimAllocation* a = _state.allocation(*configId);
    if (!a || a->userId != user.id || a->state == SimAllocation::State::Released)
        return {404, error(QStringLiteral("No such allocation."))};
    if (a->state == SimAllocation::State::Disabled)
        return {410, error(QStringLiteral("线路已停用"))};
    // Only accepted heartbeats are recorded, each with its whole body.
    _state.heartbeats.push_back({user.id, *configId, body});
    return {200, success()};
}

BackendServer::Reply BackendServer::subscribe(SimUser& user, const QMap<QString, QString>& form)
{
    // Empty and absent form fields look alike here, because value returns an empty string for a
    // key that is not there.
    QJsonArray problems;
    for (const char* field : {"user_id", "plan_type", "duration"})
        if (form.value(QLatin1String(field)).isEmpty())
            problems.append(QStringLiteral("The %1 field is required.").arg(QLatin1String(field)));
    if (!problems.isEmpty())
        return {422, error(problems)};
    if (form.value(QStringLiteral("user_id")) != QString::number(user.id))
        return {403, error(QStringLiteral("This is not your account."))};
    bool ok = false;
    const qint64 days = form.value(QStringLiteral("duration")).toLongLong(&ok);
    const QString planType = form.value(QStringLiteral("plan_type"));
    // Text that is not a whole number, such as "30d", clears ok; 0 and negative days are refused
    // along with plans other than gold and premium. The answer is status 200 with type "error".
    if (!ok || days <= 0 ||
        (planType != QLatin1String("gold") && planType != QLatin1String("premium")))
        return {200, error(QStringLiteral("The plan or its duration is not valid."))};
    _state.recordPurchase(user, form, days, planType);
    return {200, success({{QStringLiteral("text"), QStringLiteral("Subscription saved.")}})};
}

// Accepts only the POST form of DNS over HTTPS; a GET is answered with 415, as is another content
// type. The prefix test lets parameters follow the media type.
BackendServer::Reply BackendServer::dnsQuery(const Incoming& in)
{
    if (in.method != QLatin1String("POST") ||
        !in.header("Content-Type").startsWith("application/dns-message"))
        return {415, error(QStringLiteral("Send a DNS message with POST."))};
    const auto question = DnsMessage::parseQuery(in.body);
    if (!question)
        return {400, error(QStringLiteral("Malformed DNS query."))};
    // Type 1 is an IPv4 address record. Other types are not looked up and go to answer without an
    // address, as does a name that does not resolve.
    const std::optional<QHostAddress> address =
        question->type == 1 ? _nodes.resolve(question->name) : std::nullopt;
    return {200, DnsMessage::answer(*question, address, dnsStyle), "application/dns-message"};
}

BackendServer::Reply BackendServer::simControl(const Incoming& in)
{
    // Cuts off the 7 characters of "/__sim/", so "/__sim/ban" gives "ban".
    const QString action = in.path.mid(7);
    if (in.method == QLatin1String("GET") && action == QLatin1String("requests")) {
        QJsonArray list;
        for (const LoggedRequest& r : _requests)
            list.append(QJsonObject{{QStringLiteral("method"), r.method},
                                    {QStringLiteral("path"), r.path},
                                    {QStringLiteral("body"), QString::fromUtf8(r.body)}});
        return {200, QJsonDocument(list).toJson(QJsonDocument::Compact)};
    }
    QJsonParseError parseError;
    const QJsonObject body =
        QJsonDocument::fromJson(in.body.isEmpty() ? "{}" : in.body, &parseError).object();
    if (parseError.error != QJsonParseError::NoError)
        return {400, error(QStringLiteral("The request body must be a JSON object."))};
    // Looked up early but required only further down: the actions before that test work without a
    // user_id.
    SimUser* user = _state.user(body.value(QStringLiteral("user_id")).toInteger());
    if (action == QLatin1String("script")) {
        // A body given as text is sent byte for byte, which allows replies that are not valid
        // JSON. Otherwise it is written out as an object, and a value that is not an object
        // becomes "{}". The status defaults to 200 and the count to 1.
        Reply reply{body.value(QStringLiteral("status")).toInt(200),
                    body.value(QStringLiteral("body")).isString()
                        ? body.value(QStringLiteral("body")).toString().toUtf8()
                        : QJsonDocument(body.value(QStringLiteral("body")).toObject())
                              .toJson(QJsonDocument::Compact),
                    "application/json", body.value(QStringLiteral("delay_ms")).toInt(),
                    body.value(QStringLiteral("reset")).toBool()};
        script(body.value(QStringLiteral("endpoint")).toString(), reply,
               body.value(QStringLiteral("count")).toInt(1));
        return {200, success()};
    }
    if (action == QLatin1String("fill-pool")) {
        _state.fillPool();
        return {200, success()};
    }
    if (action == QLatin1String("disable-allocation")) {
        SimAllocation* a = _state.allocation(body.value(QStringLiteral("config_id")).toInteger());
        if (!a)
            return {404, error(QStringLiteral("No such allocation."))};
        _state.disableAllocation(*a);
        return {200, success()};
    }
    if (action == QLatin1String("reset-code")) {
        const auto code = _state.resetCode(body.value(QStringLiteral("email")).toString());
        return code ? Reply{200, success({{QStringLiteral("code"), *code}})}
                    : Reply{404, error(QStringLiteral("No code."))};
    }
    // The actions from here on change one user, so an unknown user_id is a 404 before the action's
    // name is even looked at.
    if (!user)
        return {404, error(QStringLiteral("No such user."))};
    if (action == QLatin1String("expire-plan"))
        _state.expirePlan(*user);
    else if (action == QLatin1String("ban"))
        _state.ban(*user);
    else if (action == QLatin1String("sign-in-elsewhere"))
        _state.signIn(*user);
    else
        return {404, error(QStringLiteral("Not found."))};
    return {200, success()};
}
