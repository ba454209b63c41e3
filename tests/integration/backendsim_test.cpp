/*
 * Starts a local backend server for each test, sends it real HTTP requests and compares the
 * answers with the server's own state, which the tests can read and change directly. A typical
 * test signs in for a token, passes it to further requests through one shared helper, and
 * sometimes alters an account or allocation behind the server's back to see how the next answer
 * changes. Encrypted content, DNS messages and multipart forms are decoded or built here by hand,
 * so a mistake in the server's encoding can't cancel itself out. The last test runs the built
 * program as a separate process and inspects what it prints.
 */
#include "backend_server.h"
#include "http_call.h"
#include "models/plan_model.h"
#include "models/settings_model.h"
#include "models/user_model.h"
#include "trusted_certificate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

namespace {

// 64 hex digits, which decrypt() turns into the 32 bytes AES-256 needs. It has to equal the key
// the server encrypts with, or the content test can't read its configuration.
const QByteArray configKey = "93ce07b1a4d85f26e0c9b7a35d1f48e62af0c45d7e13f6a84b2d09c1e57f3a68";

// Malformed JSON, or JSON that isn't an object, gives an empty object. Fields then read as "", 0
// or an empty array, so a bad reply shows up as a failed comparison and not as a crash.
QJsonObject object(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

// AES-256-CBC with the IV in front, as the client decrypts it; written here
// from OpenSSL directly so the test does not share code with the server.
QByteArray decrypt(const QByteArray& base64)
{
    // Layout after base64: bytes 0 to 15 are the IV, the rest is ciphertext.
    const QByteArray raw = QByteArray::fromBase64(base64);
    const QByteArray key = QByteArray::fromHex(configKey);
    // The minimum is the IV plus one block, since CBC padding makes even an empty plaintext fill
    // 16 bytes. Shorter input would make the ciphertext length below zero or negative and let
    // OpenSSL read past the IV.
    if (raw.size() < 32)
        return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL may write up to one block more than its input. The buffer is exactly that large: 48
    // raw bytes hold 32 of ciphertext, and 32 + 16 = 48.
    QByteArray out(raw.size(), '\0');
    int n = 0;
    int last = 0;
    // The chain stops at the first failing step, so Final runs only after Update has set n, the
    // offset it writes at. Final also checks the padding, which is where a wrong key normally
    // shows.
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(raw.constData())) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(raw.constData()) + 16,
                          static_cast<int>(raw.size() - 16)) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &last) == 1;
    // Reached on success and failure alike, because the chain above never returns early.
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the padding off. For 20 bytes of plaintext in two blocks, Update writes 16 and Final 4,
    // so 20 of the buffer's bytes are kept. Callers see any failure as an empty array.
    return ok ? out.left(n + last) : QByteArray();
}

// A DNS query for an A record, byte by byte.
QByteArray dnsQuery(const QString& host)
{
    // The 12-byte header: id, flags with recursion desired, one question, and zero answer,
    // authority and additional records. dohAnswers() relies on both this id and this length.
    QByteArray q = QByteArray::fromHex("1234"
                                       "0100"
                                       "0001"
                                       "0000"
                                       "0000"
                                       "0000");
    // Each label goes out as a length byte and its characters: "example.com" becomes 07 "example"
    // 03 "com". The host must not end in a dot, as the empty last label would add a second
    // terminator.
    for (const QString& label : host.split(QLatin1Char('.'))) {
        q.append(char(label.size()));
        q.append(label.toLatin1());
    }
    // The zero byte ends the name; type A and class IN follow. For "example.com" the whole query
    // is 12 + 13 + 4 = 29 bytes.
    q.append(QByteArray::fromHex("00"
                                 "0001"
                                 "0001"));
    return q;
}

// Builds a form body and writes the matching header value to contentType. The two belong together,
// so call this before reading contentType for the request. Names and values go in unescaped: a
// name must hold no quote or line break, and a value must not contain the boundary.
QByteArray multipart(const QList<QPair<QByteArray, QByteArray>>& fields, QByteArray& contentType)
{
    const QByteArray boundary = "----lumora-test-boundary";
    contentType = "multipart/form-data; boundary=" + boundary;
    QByteArray body;
    // The blank line separates a part's header from its value. The CRLF after the value belongs to
    // the next delimiter, so the receiver doesn't count it as data.
    for (const auto& [name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"\r\n\r\n" + value + "\r\n";
    // The two extra dashes at the end mark the last delimiter; without them the form is
    // unterminated.
    return body + "--" + boundary + "--\r\n";
}

} // namespace

// Qt Test runs the private slots in declaration order and feeds each X() from X_data() where that
// exists. A new test must be declared among the slots; the helpers under plain "private" are not
// run.
class BackendsimTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void signInAndTokens();
    void registration_data();
    void registration();
    void passwordReset();
    void accountRecordsParseAsTheClientReadsThem();
    void purchaseSetsThePlan();
    void sessionsUsageAndActivity();
    void allocationAnswers();
    void confirmationAndRelease();
    void heartbeatAnswers_data();
    void heartbeatAnswers();
    void allocatedContentIsARealNodeConfiguration();
    void dohAnswers_data();
    void dohAnswers();
    void garbageGets4xxAndTheServerKeepsServing();
    void scriptedRepliesAndTheRequestLog();
    void devControlRoutes();
    void theProgramPrintsNoSecrets_data();
    void theProgramPrintsNoSecrets();

private:
    HttpAnswer call(const QByteArray& method, const QString& path, const QByteArray& body = {},
                    const QString& token = {}, const QByteArray& contentType = "application/json");
    QString signIn(const QString& phone, const QString& password);
    // Dereferences the lookup unchecked, so it relies on init() having seeded the demo accounts.
    // It looks the account up again each time, so tests can call it after a request to see what
    // changed.
    SimUser& gold() { return *_server->state().userByPhone(QStringLiteral("13800000001")); }

    // Exists only between init() and cleanup(); references into its state must not be kept beyond
    // one test.
    std::unique_ptr<BackendServer> _server;
};

// Runs before every test function and every data row, so tokens, purchases, pool use and scripted
// replies never carry over. If the check on start() fails, Qt Test skips the test function itself.
void BackendsimTest::init()
{
    _server = std::make_unique<BackendServer>();
    _server->state().seedDemo();
    QVERIFY(_server->start() != 0);
}

// Qt Test calls this even after a failed check, so the next init() doesn't find the old server
// still running.
void BackendsimTest::cleanup()
{
    _server.reset();
}

// The path is appended to the base URL and must begin with a slash. Without further arguments the
// request has an empty body, a JSON content type and no token.
HttpAnswer BackendsimTest::call(const QByteArray& method, const QString& path,
                                const QByteArray& body, const QString& token,
                                const QByteArray& contentType)
{
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", contentType}};
    // Tests for null, not empty: the default argument sends no Authorization header at all, while
    // an empty but non-null string would still send "Bearer ".
    if (!token.isNull())
        headers.append({"Authorization", "Bearer " + token.toUtf8()});
    return httpCall(method, QUrl(_server->baseUrl() + path), body, headers);
}

// Signs in over HTTP and returns the token, or an empty string if the server refused;
// passwordReset() uses that to prove a password no longer works. Each success revokes the
// account's earlier token.
QString BackendsimTest::signIn(const QString& phone, const QString& password)
{
    const HttpAnswer answer = call("POST", QStringLiteral("/api/login"),
                                   QJsonDocument(QJsonObject{{"phone", phone},
                                                             {"password", password},
                                                             {"device_id", "machine"},
                                                             {"device_name", "tester"}})
                                       .toJson());
    return object(answer.body).value(QStringLiteral("token")).toString();
}

void BackendsimTest::signInAndTokens()
{
    const auto login = [this](const QByteArray& body) { return call("POST", "/api/login", body); };
    const HttpAnswer ok = login(
        R"({"phone":"13800000001","password":"demo-gold-1","device_id":"m","device_name":"u"})");
    QCOMPARE(ok.status, 200);
    const QJsonObject reply = object(ok.body);
    QCOMPARE(reply["type"].toString(), QStringLiteral("success"));
    QCOMPARE(reply["token"].toString().size(), 64); // 256 bits, hex
    // 1 marks a usable account; the banned one below gets 0 in the same field.
    QCOMPARE(reply["user"].toObject()["status"].toInt(), 1);

    QCOMPARE(login(R"({"phone":"13800000001","password":"wrong"})").status, 401);
    // A missing field is told apart from a wrong password: 422 with a list of texts, not 401.
    const HttpAnswer incomplete = login(R"({"phone":"13800000001"})");
    QCOMPARE(incomplete.status, 422);
    QVERIFY(object(incomplete.body)["text"].isArray());

    // A banned account: 200 with the user marked status 0, a list text.
    const QJsonObject banned =
        object(login(R"({"phone":"13800000004","password":"demo-banned-4"})").body);
    QCOMPARE(banned["user"].toObject()["status"].toInt(), 0);
    QCOMPARE(banned["text"].toArray().size(), 2);

    // A second sign-in revokes the first token.
    const QString first = reply["token"].toString();
    const QString id = QString::number(reply["user"].toObject()["id"].toInteger());
    QCOMPARE(call("GET", "/api/users/" + id, {}, first).status, 200);
    // Signs in to the same account again, which is what makes the first token stale.
    const QString second = signIn(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"));
    const HttpAnswer revoked = call("GET", "/api/users/" + id, {}, first);
    QCOMPARE(revoked.status, 401);
    // The text matters here: a revoked token and one that was never issued both give 401, and only
    // the message tells them apart.
    QCOMPARE(object(revoked.body)["text"].toString(), QStringLiteral("signed in elsewhere"));
    QCOMPARE(call("GET", "/api/users/" + id, {}, second).status, 200);
    QCOMPARE(call("GET", "/api/users/" + id, {}, QStringLiteral("never-issued")).status, 401);
    // The braces are the empty body, so this request has no Authorization header.
    QCOMPARE(call("GET", "/api/users/1", {}).status, 401);
}

// Every row gets a fresh server, so the account made by the first row can't clash with a later
// one.
void BackendsimTest::registration_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("new account")
        << QByteArray(
               R"({"phone":"13900000000","email":"new@x.test","password":"secret1","password_confirmation":"secret1","name":"New","device_id":"m","device_name":"u","reffer_code":""})")
        << 201;
    // Only the phone collides with a seeded account; the e-mail is new.
    QTest::newRow("phone taken")
        << QByteArray(
               R"({"phone":"13800000001","email":"n2@x.test","password":"secret1","password_confirmation":"secret1","name":"N"})")
        << 422;
    // Phone and e-mail are both unused, leaving the differing passwords as the reason for the
    // refusal.
    QTest::newRow("confirmation differs")
        << QByteArray(
               R"({"phone":"13900000001","email":"n3@x.test","password":"secret1","password_confirmation":"secret2","name":"N"})")
        << 422;
    QTest::newRow("fields missing") << QByteArray(R"({"phone":"13900000002"})") << 422;
    // Number, array, boolean and null in place of strings must be refused like missing fields, not
    // break the handler.
    QTest::newRow("wrong types") << QByteArray(
                                        R"({"phone":1,"email":[],"password":true,"name":null})")
                                 << 422;
}

void BackendsimTest::registration()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const HttpAnswer answer = call("POST", "/api/register", body);
    QCOMPARE(answer.status, status);
    const QJsonObject reply = object(answer.body);
    // This branch checks the first row's e-mail, phone and password literally. A second row
    // expecting 201 would need those values as columns.
    if (status == 201) {
        QVERIFY(!reply["token"].toString().isEmpty());
        QCOMPARE(reply["user"].toObject()["email"].toString(), QStringLiteral("new@x.test"));
        // Shows that the account was stored with its password, not merely reported as created.
        QVERIFY(!signIn(QStringLiteral("13900000000"), QStringLiteral("secret1")).isEmpty());
    } else {
        QVERIFY(reply["text"].isArray());
        QCOMPARE(reply["type"].toString(), QStringLiteral("error"));
    }
}

void BackendsimTest::passwordReset()
{
    const QByteArray email = "free@demo.lumora.test";
    QCOMPARE(object(call("POST", "/api/forget-password-get-otp", R"({"email":"nobody@x.test"})")
                        .body)["type"]
                 .toString(),
             QStringLiteral("error"));
    const HttpAnswer sent =
        call("POST", "/api/forget-password-get-otp", "{\"email\":\"" + email + "\"}");
    QCOMPARE(sent.status, 200);
    QCOMPARE(object(sent.body)["type"].toString(), QStringLiteral("success"));
    // The code is read from the server's state, standing in for the mail a user would receive.
    const auto code = _server->state().resetCode(QString::fromLatin1(email));
    QVERIFY(code && code->size() == 6);

    // Sends a complete, valid form in which only the code varies, so the reply's type depends on
    // the code alone.
    const auto update = [&](const QString& otp) {
        return object(call("POST", "/api/forget-password-update",
                           QJsonDocument(QJsonObject{{"email", QString::fromLatin1(email)},
                                                     {"otp", otp},
                                                     {"password", "brand-new"},
                                                     {"password_confirmation", "brand-new"}})
                               .toJson())
                          .body)["type"]
            .toString();
    };
    // Picks a code that is certain to be wrong: 000000, or 111111 if the real code happens to be
    // 000000.
    QCOMPARE(update(QStringLiteral("000000") == *code ? QStringLiteral("111111")
                                                      : QStringLiteral("000000")),
             QStringLiteral("error"));
    // Also shows that the wrong attempt before it did not use up the code.
    QCOMPARE(update(*code), QStringLiteral("success"));
    QCOMPARE(update(*code), QStringLiteral("error")); // used up
    // The old password must stop working and the new one must work for the same account.
    QVERIFY(signIn(QStringLiteral("13800000003"), QStringLiteral("demo-free-3")).isEmpty());
    QVERIFY(!signIn(QStringLiteral("13800000003"), QStringLiteral("brand-new")).isEmpty());
}

// Feeds the raw replies to the client's own model classes, so a renamed field or changed type
// fails here. The parser throws on invalid JSON, which fails the test too.
void BackendsimTest::accountRecordsParseAsTheClientReadsThem()
{
    const QString token = signIn(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"));
    const QString id = QString::number(gold().id);
    const HttpAnswer me = call("GET", "/api/users/" + id, {}, token);
    const UserModel user =
        UserModel::fromJson(nlohmann::ordered_json::parse(me.body.toStdString()));
    QCOMPARE(user.email, std::optional<QString>(QStringLiteral("gold@demo.lumora.test")));
    QCOMPARE(user.planType, std::optional<QString>(QStringLiteral("gold")));
    QCOMPARE(user.isSubscribed, std::optional<bool>(true));
    QCOMPARE(user.dataUse, qint64(1001));
    // The token is valid but belongs to another account, so the answer is 403 and not 401. This
    // needs gold's id to differ from 2.
    QCOMPARE(call("GET", "/api/users/2", {}, token).status, 403);

    const SettingsModel settings =
        SettingsModel::fromJson(nlohmann::ordered_json::parse(
                                    call("GET", "/api/setting-data", {}, token).body.toStdString()),
                                _server->baseUrl());
    QCOMPARE(settings.officialWebsite, QStringLiteral("https://www.example.com"));
    QCOMPARE(settings.linkedIn, QStringLiteral("https://www.linkedin.com/company/example"));

    // The plan list, the version and both text pages are requested without a token, so they must
    // stay reachable before sign-in.
    const auto plans =
        nlohmann::ordered_json::parse(call("GET", "/api/plan/all").body.toStdString());
    QVERIFY(plans.is_array() && plans.size() == 5);
    // One plan with a bonus label is enough, but each plan has to get through fromJson().
    bool bonus = false;
    for (const auto& plan : plans) {
        const PlanModel model = PlanModel::fromJson(plan);
        bonus = bonus || model.bonusLabel().has_value();
    }
    QVERIFY(bonus);

    const QJsonObject version = object(call("GET", "/api/version").body);
    QCOMPARE(version["desktop_version"].toString(), QStringLiteral("1.0.0"));
    QVERIFY(version.contains(QStringLiteral("desktop_link")));
    QVERIFY(call("GET", "/privacy-policy").body.contains("Privacy Policy"));
    QVERIFY(call("GET", "/terms-and-condition").body.contains("Terms and Conditions"));
}

void BackendsimTest::purchaseSetsThePlan()
{
    const QString token = signIn(QStringLiteral("13800000003"), QStringLiteral("demo-free-3"));
    // A reference to the server's record, taken before the purchase, so the checks below see what
    // the request changed.
    SimUser& free = *_server->state().userByPhone(QStringLiteral("13800000003"));
    QByteArray contentType;
    const QByteArray form = multipart({{"user_id", QByteArray::number(free.id)},
                                       {"order_id", "o-1"},
                                       {"payment_id", ""},
                                       {"plan_type", "premium"},
                                       {"title", "Premium Monthly"},
                                       {"duration", "37"},
                                       {"price", "29.90"},
                                       {"discount_price", "29.90"},
                                       {"payment_method", "manual"},
                                       {"active", "1"},
                                       {"price_type", "30"},
                                       {"payment_status", "success"},
                                       {"device", "3"}},
                                      contentType);
    const HttpAnswer bought = call("POST", "/api/user-subscription", form, token, contentType);
    QCOMPARE(bought.status, 200);
    QCOMPARE(object(bought.body)["type"].toString(), QStringLiteral("success"));
    QCOMPARE(free.planType, std::optional<QString>(QStringLiteral("premium")));
    // The expiry follows duration, counted from the server's own date. The form has 37 there and
    // 30 in price_type, so using the wrong field would give a different day.
    QCOMPARE(free.expires, _server->state().today().addDays(37));
    QCOMPARE(_server->state().purchases().back().fields.value(QStringLiteral("order_id")),
             QStringLiteral("o-1"));

    // The same route refuses a URL-encoded body with 400, even with a valid token.
    QCOMPARE(call("POST", "/api/user-subscription", "user_id=1", token,
                  "application/x-www-form-urlencoded")
                 .status,
             400);
}

void BackendsimTest::sessionsUsageAndActivity()
{
    const QString token = signIn(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"));
    const HttpAnswer started = call("POST", "/api/vpn-session/start", R"({"config_id":12})", token);
    QCOMPARE(started.status, 200);
    const qint64 session = object(started.body)["session_id"].toInteger();
    QVERIFY(session > 0);
    // The session id from the start reply has to be put into the end request; the server finds the
    // session by it.
    const QByteArray end =
        QStringLiteral(R"({"session_id":%1,"duration":61,"upload":100,"download":200})")
            .arg(session)
            .toUtf8();
    QCOMPARE(call("POST", "/api/vpn-session/end", end, token).status, 200);
    QCOMPARE(_server->state().session(session)->download, qint64(200));
    // An id that was never handed out gives 404, with the token still valid.
    QCOMPARE(call("POST", "/api/vpn-session/end",
                  R"({"session_id":999999,"duration":1,"upload":1,"download":1})", token)
                 .status,
             404);

    QByteArray contentType;
    const QByteArray usage = multipart({{"user_id", QByteArray::number(gold().id)},
                                        {"data_use", "4096"},
                                        {"time_duration", "120"}},
                                       contentType);
    QCOMPARE(call("POST", "/api/save-data", usage, token, contentType).status, 200);
    // The reported value replaces the stored one. The account starts at 1001, so adding would have
    // given 5097.
    QCOMPARE(gold().dataUse, qint64(4096));
    const QByteArray active =
        multipart({{"user_id", QByteArray::number(gold().id)}, {"active", "1"}}, contentType);
    QCOMPARE(call("POST", "/api/user-active", active, token, contentType).status, 200);
    QVERIFY(gold().active);

    QCOMPARE(call("POST", "/api/stats/open", R"({"platform":"windows"})", token).status, 200);
    // Exactly one, because the server is new for this test. The request after it has no token and
    // gets 401.
    QCOMPARE(_server->state().statsOpened, 1);
    QCOMPARE(call("POST", "/api/stats/open", R"({"platform":"windows"})").status, 401);
}

void BackendsimTest::allocationAnswers()
{
    const auto allocate = [this](const QString& token) {
        return call("POST", "/api/yaml-config/allocate", "{}", token);
    };
    // This local string hides the gold() helper for the rest of the function.
    const QString gold = signIn(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"));
    const HttpAnswer ok = allocate(gold);
    QCOMPARE(ok.status, 200);
    QCOMPARE(object(ok.body)["type"].toString(), QStringLiteral("success"));
    // Checks the type first, since toInteger() would turn a missing id into 0 without complaint.
    QVERIFY(object(ok.body)["config_id"].isDouble());

    QCOMPARE(allocate(QStringLiteral("nope")).status, 401);
    // Signing in to other accounts leaves gold's token valid, as revocation works per account;
    // gold allocates again below.
    const HttpAnswer noPlan =
        allocate(signIn(QStringLiteral("13800000003"), QStringLiteral("demo-free-3")));
    QCOMPARE(noPlan.status, 403);
    QCOMPARE(object(noPlan.body)["type"].toString(), QStringLiteral("no_subscription"));
    // A banned account still gets a token at sign-in, which is why the refusal appears here as 423
    // and not as 401.
    QCOMPARE(
        allocate(signIn(QStringLiteral("13800000004"), QStringLiteral("demo-banned-4"))).status,
        423);

    // The per-user pool holds two; the third gets 503 with a text.
    QCOMPARE(allocate(gold).status, 200);
    // Gold now holds the allocation from the first request and the one just made, so this third
    // request exceeds the limit of two.
    const HttpAnswer full = allocate(gold);
    QCOMPARE(full.status, 503);
    QVERIFY(!object(full.body)["text"].toString().isEmpty());

    // The overall pool.
    const QString premium = signIn(QStringLiteral("13800000002"), QStringLiteral("demo-premium-2"));
    _server->state().fillPool();
    QCOMPARE(allocate(premium).status, 503);

    // Too many requests within the window.
    _server->state().poolOverall = 100;
    // With both limits raised, a full pool can no longer be the reason for a refusal.
    _server->state().poolPerUser = 100;
    int status = 200;
    // Repeats until the first answer other than 200, at most ten times. The exact request limit
    // isn't pinned down, only that it is reached within ten; any other refusal ends the loop too
    // and fails the comparison.
    for (int i = 0; i < 10 && status == 200; ++i)
        status = allocate(premium).status;
    QCOMPARE(status, 429);
}

void BackendsimTest::confirmationAndRelease()
{
    const QString token = signIn(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"));
    const qint64 id =
        object(call("POST", "/api/yaml-config/allocate", "{}", token).body)["config_id"]
            .toInteger();
    // Confirms with an empty body, since the id is part of the path. All calls use the token that
    // made the allocation.
    const auto confirm = [&](qint64 allocation) {
        return call("POST", QStringLiteral("/api/yaml-config/%1/connect").arg(allocation), {},
                    token);
    };
    HttpAnswer answer = confirm(id);
    QCOMPARE(answer.status, 200);
    QCOMPARE(object(answer.body)["config_id"].toInteger(), id);

    // A disabled allocation moves to a new one.
    _server->state().disableAllocation(*_server->state().allocation(id));
    // The old id is sent and the reply is still 200, so a client must take config_id from the
    // reply and not assume its own id stayed valid.
    answer = confirm(id);
    QCOMPARE(answer.status, 200);
    const qint64 moved = object(answer.body)["config_id"].toInteger();
    QVERIFY(moved != id);

    // ...unless the pool is full.
    _server->state().disableAllocation(*_server->state().allocation(moved));
    // Both steps are needed: disabling makes a replacement necessary, and the full pool makes one
    // impossible.
    _server->state().fillPool();
    QCOMPARE(confirm(moved).status, 503);

    // The pool is still full here, so an unknown id must be recognised before any replacement is
    // tried.
    QCOMPARE(confirm(987654).status, 404);
    // The first allocation was disabled earlier, yet releasing it still succeeds.
    QCOMPARE(call("POST", QStringLiteral("/api/yaml-config/%1/release").arg(id), {}, token).status,
             200);
    QCOMPARE(int(_server->state().allocation(id)->state), int(SimAllocation::State::Released));
    _server->state().ban(gold());
    // The allocation is already released by now, so 423 shows that a ban outranks the allocation's
    // own state.
    QCOMPARE(confirm(id).status, 423);
}

// The situation strings are matched one by one in heartbeatAnswers(). A string without a branch
// there changes nothing and behaves like "none", so a new row needs a branch as well.
void BackendsimTest::heartbeatAnswers_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("status");
    QTest::newRow("running") << "none" << 200;
    QTest::newRow("signed in elsewhere") << "elsewhere" << 401;
    QTest::newRow("plan expired") << "expired" << 403;
    QTest::newRow("unknown allocation") << "unknown" << 404;
    QTest::newRow("released allocation") << "released" << 404;
    QTest::newRow("allocation disabled") << "disabled" << 410;
    QTest::newRow("banned") << "banned" << 423;
}

void BackendsimTest::heartbeatAnswers()
{
    QFETCH(QString, situation);
    QFETCH(int, status);
    const QString token = signIn(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"));
    // Not const, because the "unknown" case replaces it with an id that was never allocated.
    qint64 id = object(call("POST", "/api/yaml-config/allocate", "{}", token).body)["config_id"]
                    .toInteger();
    BackendState& state = _server->state();
    // The change comes after sign-in and allocation, as it would in a running session. Signing in
    // directly on the state issues another token, which makes the one held here stale.
    if (situation == QLatin1String("elsewhere"))
        state.signIn(gold());
    else if (situation == QLatin1String("expired"))
        state.expirePlan(gold());
    else if (situation == QLatin1String("unknown"))
        id = 424242;
    else if (situation == QLatin1String("released"))
        state.release(*state.allocation(id));
    else if (situation == QLatin1String("disabled"))
        state.disableAllocation(*state.allocation(id));
    else if (situation == QLatin1String("banned"))
        state.ban(gold());

    // The body has the same shape in every row, so the differing statuses come from the situation
    // and not from the input.
    const QByteArray body =
        QStringLiteral(
            R"({"config_id":%1,"data_use":30,"time_duration":60,"upload":10,"download":20})")
            .arg(id)
            .toUtf8();
    QCOMPARE(call("POST", "/api/yaml-config/heartbeat", body, token).status, status);
    // An accepted heartbeat must also be recorded; back() is read only in this case, when there is
    // an entry.
    if (status == 200)
        QCOMPARE(state.heartbeats.back().body["download"].toInt(), 20);
}

void BackendsimTest::allocatedContentIsARealNodeConfiguration()
{
    // Has to happen before the nodes are probed below. The index counts from 0, so 1 is the node
    // whose name starts with "node-2.".
    _server->nodes().setDead(1, true);
    const QString token = signIn(QStringLiteral("13800000002"), QStringLiteral("demo-premium-2"));
    const QJsonObject reply = object(call("POST", "/api/yaml-config/allocate", "{}", token).body);
    const QByteArray yaml = decrypt(reply["content"].toString().toLatin1());
    // Stops here on a wrong key or format, as an empty document would otherwise fail further down
    // with a less helpful YAML exception.
    QVERIFY2(!yaml.isEmpty(), "content does not decrypt");

    const YAML::Node config = YAML::Load(yaml.toStdString());
    QCOMPARE(config["mixed-port"].as<int>(), 7890);
    const std::string doh = config["dns"]["nameserver"][0].as<std::string>();
    QCOMPARE(QString::fromStdString(doh), _server->dohUrl());
    // A named object, so it lasts through the DoH requests in the loop; a temporary would be gone
    // after this statement.
    const test::TrustedCertificate trust(_server->certificate());
    QCOMPARE(config["proxy-groups"][0]["type"].as<std::string>(), std::string("select"));
    // Rules are tried from the top, so the catch-all MATCH must come last or it would hide those
    // after it.
    QCOMPARE(QString::fromStdString(config["rules"][config["rules"].size() - 1].as<std::string>())
                 .left(6),
             QStringLiteral("MATCH,"));

    int real = 0;
    int placeholders = 0;
    for (const auto& node : config["proxies"]) {
        const QString server = QString::fromStdString(node["server"].as<std::string>());
        // A missing key yields an undefined node, which counts as false. The check comes before
        // the skip below, so placeholders need the key too.
        QVERIFY(node["reality-opts"]["public-key"]);
        // Entries with this address are only counted. Probing them would send the test out to the
        // network.
        if (server == QLatin1String("8.8.8.8")) {
            ++placeholders;
            continue;
        }
        ++real;
        // The name resolves through this server's DoH to 127.0.0.1...
        const HttpAnswer dns = httpCall("POST", QUrl(QString::fromStdString(doh)), dnsQuery(server),
                                        {{"Content-Type", "application/dns-message"}});
        QCOMPARE(dns.status, 200);
        // The address is the last thing in the reply: 7f 00 00 01 is 127.0.0.1.
        QCOMPARE(dns.body.right(4), QByteArray::fromHex("7f000001"));
        // ...and the port answers, unless the node was made dead.
        QTcpSocket probe;
        // Connects to the loopback address directly, since the node's name is known only to this
        // server's DoH and not to the system resolver.
        probe.connectToHost(QHostAddress::LocalHost, quint16(node["port"].as<int>()));
        const bool answered = probe.waitForConnected(2000);
        // Works both ways: live nodes must answer within two seconds and the dead one must not.
        QCOMPARE(answered, !server.startsWith(QLatin1String("node-2.")));
    }
    // The dead node is included, as it is still listed. The two counts also guard against a loop
    // that never ran.
    QCOMPARE(real, 4);
    QCOMPARE(placeholders, 2);
}

// Both options change only how the answer is written; every row must lead to the same address.
void BackendsimTest::dohAnswers_data()
{
    QTest::addColumn<bool>("cname");
    QTest::addColumn<bool>("compressed");
    QTest::newRow("plain") << false << false;
    QTest::newRow("CNAME first") << true << false;
    QTest::newRow("compressed owner") << false << true;
}

void BackendsimTest::dohAnswers()
{
    QFETCH(bool, cname);
    QFETCH(bool, compressed);
    // Applies to the running server and lasts until cleanup() destroys it, so rows don't affect
    // each other.
    _server->dnsStyle = {cname, compressed};
    const QString host = _server->nodes().nodes().front().host;
    const QByteArray answer =
        httpCall("POST", QUrl(_server->baseUrl() + "/dns-query"), dnsQuery(host),
                 {{"Content-Type", "application/dns-message"}})
            .body;
    const QByteArray query = dnsQuery(host);
    QCOMPARE(answer.left(2), QByteArray::fromHex("1234"));                    // same id
    // Bytes 6 and 7 of the header. With a CNAME in front there are two records, the CNAME and the
    // A record.
    QCOMPARE(answer.mid(6, 2), QByteArray::fromHex(cname ? "0002" : "0001")); // ANCOUNT
    QCOMPARE(answer.mid(12, query.size() - 12), query.mid(12));               // question echoed
    // The echoed question is as long as the one sent, so the answer section starts at the query's
    // length.
    qsizetype pos = query.size();
    // A compression pointer: the two top bits of c0 mark it, and the remaining value, 0c, is
    // offset 12, where the question's name begins.
    if (compressed)
        QCOMPARE(answer.mid(pos, 2), QByteArray::fromHex("c00c"));
    // Searched for and not read at a fixed offset, because the record's owner name comes before
    // its type.
    if (cname)
        QVERIFY(answer.indexOf(QByteArray::fromHex("00050001")) > pos); // TYPE CNAME, CLASS IN
    // Holds in every style, so the A record must come last even when a CNAME precedes it.
    QCOMPARE(answer.right(6), QByteArray::fromHex("00047f000001"));     // RDLENGTH 4, 127.0.0.1

    // Names it does not know get an empty answer.
    const QByteArray none = httpCall("POST", QUrl(_server->baseUrl() + "/dns-query"),
                                     dnsQuery(QStringLiteral("example.com")),
                                     {{"Content-Type", "application/dns-message"}})
                                .body;
    QCOMPARE(none.mid(6, 2), QByteArray::fromHex("0000"));
    // Four bytes can't hold the 12-byte header, so this is refused outright, unlike a well-formed
    // question for an unknown name.
    QCOMPARE(httpCall("POST", QUrl(_server->baseUrl() + "/dns-query"), "junk",
                      {{"Content-Type", "application/dns-message"}})
                 .status,
             400);
}

void BackendsimTest::garbageGets4xxAndTheServerKeepsServing()
{
    // With a valid token the garbage gets past the sign-in check on protected routes and reaches
    // the code that reads the body.
    const QString token = signIn(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"));
    const QStringList routes{"/api/login",
                             "/api/register",
                             "/api/forget-password-get-otp",
                             "/api/forget-password-update",
                             "/api/user-subscription",
                             "/api/vpn-session/start",
                             "/api/vpn-session/end",
                             "/api/save-data",
                             "/api/user-active",
                             "/api/stats/open",
                             "/api/yaml-config/allocate",
                             "/api/yaml-config/heartbeat",
                             "/dns-query",
                             "/api/nowhere"};
    // In order: broken JSON, two valid JSON values that are not objects, 2 MiB of filler, and a
    // form part with no name and no closing delimiter.
    const QList<QByteArray> bodies{"{not json", "[1,2,3]", "\"text\"",
                                   QByteArray(2 * 1024 * 1024, 'x'),
                                   "--x\r\nContent-Disposition: form-data\r\n\r\n"};
    for (const QString& route : routes) {
        for (const QByteArray& body : bodies) {
            // Every body is sent under both types, so the declared type is often wrong as well.
            // That makes 14 routes × 5 bodies × 2 types = 140 requests to one server.
            for (const QByteArray& type :
                 {QByteArray("application/json"), QByteArray("multipart/form-data; boundary=x")}) {
                const HttpAnswer answer = call("POST", route, body, token, type);
                // A dropped connection fails too, since httpCall() reports it as status 0. The
                // message gives the body's size, as one body is far too long to print.
                QVERIFY2(answer.status >= 400 && answer.status < 500,
                         qPrintable(QStringLiteral("%1 %2 -> %3")
                                        .arg(route)
                                        .arg(body.size())
                                        .arg(answer.status)));
                // The DNS route is exempt from the JSON error format; every other route, even the
                // unknown one, must use it.
                if (!route.startsWith(QLatin1String("/dns")))
                    QCOMPARE(object(answer.body)["type"].toString(), QStringLiteral("error"));
            }
        }
    }
    QCOMPARE(call("GET", "/api/version").status, 200);
}

void BackendsimTest::scriptedRepliesAndTheRequestLog()
{
    const QString token = signIn(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"));
    // The script covers two requests; the third one below gets the server's normal answer again.
    _server->script(QStringLiteral("yaml-config/allocate"),
                    {503, BackendServer::error(QStringLiteral("")), "application/json"}, 2);
    // Qt's client sends a request again on a reset connection: reset them all.
    _server->script(QStringLiteral("yaml-config/{id}/connect"), {0, {}, {}, 0, true}, 5);
    QCOMPARE(call("POST", "/api/yaml-config/allocate", "{}", token).status, 503);
    QCOMPARE(call("POST", "/api/yaml-config/allocate", "{}", token).status, 503);
    QCOMPARE(call("POST", "/api/yaml-config/allocate", "{}", token).status, 200);
    // Status 0 means that no HTTP answer arrived.
    QCOMPARE(call("POST", "/api/yaml-config/5/connect", {}, token).status, 0); // connection reset

    // The reply is held back for 300 ms. The check below accepts 250, so a slightly early timer
    // doesn't fail it.
    _server->script(QStringLiteral("version"), {200, "{}", "application/json", 300});
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(call("GET", "/api/version").status, 200);
    QVERIFY(clock.elapsed() >= 250);

    const auto logged = _server->requestsTo(QStringLiteral("/api/yaml-config/allocate"));
    // The log counts scripted and normal answers alike: two with 503 and one with 200.
    QCOMPARE(logged.size(), 3);
    QCOMPARE(logged[0].method, QStringLiteral("POST"));
    QCOMPARE(logged[0].header("Authorization"), "Bearer " + token.toUtf8());
    QCOMPARE(logged[0].body, QByteArray("{}"));
}

void BackendsimTest::devControlRoutes()
{
    QCOMPARE(call("POST", "/__sim/ban", R"({"user_id":1})").status, 404); // off by default
    // Takes effect on the running server, without a restart.
    _server->devControl = true;
    const QString token = signIn(QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"));
    const QByteArray user = QStringLiteral(R"({"user_id":%1})").arg(gold().id).toUtf8();
    QCOMPARE(call("POST", "/__sim/expire-plan", user).status, 200);
    QVERIFY(!gold().hasActivePlan(_server->state().today()));
    QCOMPARE(call("POST", "/__sim/ban", user).status, 200);
    QVERIFY(gold().banned);
    // The account is already expired and banned, but the token from before is what fails next: a
    // revoked token gives 401 whatever the account's state.
    QCOMPARE(call("POST", "/__sim/sign-in-elsewhere", user).status, 200);
    QCOMPARE(call("GET", QStringLiteral("/api/users/%1").arg(gold().id), {}, token).status, 401);
    // 418 is a status the version route wouldn't give by itself, so seeing it proves the script
    // was used.
    QCOMPARE(call("POST", "/__sim/script", R"({"endpoint":"version","status":418,"body":{"a":1}})")
                 .status,
             200);
    QCOMPARE(call("GET", "/api/version").status, 418);
    QCOMPARE(call("POST", "/__sim/fill-pool").status, 200);
    // Control requests are logged like all others.
    QVERIFY(call("GET", "/__sim/requests").body.contains("/__sim/fill-pool"));
    // A reset code exists only after it was requested, so this has to come before the lookup.
    call("POST", "/api/forget-password-get-otp", R"({"email":"free@demo.lumora.test"})");
    QCOMPARE(
        object(
            call("POST", "/__sim/reset-code", R"({"email":"free@demo.lumora.test"})").body)["code"]
            .toString(),
        *_server->state().resetCode(QStringLiteral("free@demo.lumora.test")));
}

void BackendsimTest::theProgramPrintsNoSecrets_data()
{
    QTest::addColumn<QString>("loggingRules");
    QTest::newRow("default logging") << QString();
    QTest::newRow("Qt's HTTP server debug output asked for")
        << QStringLiteral("qt.httpserver*=true");
}

// Tests the built program from outside; the server made by init() plays no part. The idea is to
// let a password and a token pass through it and then search everything it printed.
void BackendsimTest::theProgramPrintsNoSecrets()
{
    QFETCH(QString, loggingRules);
    QProcess program;
    // Joins standard error to standard output, so a secret in a log line is found whichever stream
    // it went to.
    program.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set in both rows, replacing any value inherited from the caller's environment.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
    program.setProcessEnvironment(environment);
    // BACKENDSIM_PATH must be defined by the build as a string literal. Port 0 lets the system
    // choose a free port, so the address has to be read from the output.
    program.start(QStringLiteral(BACKENDSIM_PATH),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--seed-demo")});
    QByteArray output;
    const QRegularExpression listening(
        QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
    // The macro evaluates its condition repeatedly, and each pass appends what has arrived since.
    // The text must accumulate because the line may come in pieces.
    QTRY_VERIFY_WITH_TIMEOUT(
        listening.match(QString::fromUtf8(output += program.readAll())).hasMatch(), 10'000);
    QVERIFY(output.contains("13800000001 / demo-gold-1")); // the demo credentials are for printing
    const QString base = listening.match(QString::fromUtf8(output)).captured(1);

    const HttpAnswer login = httpCall("POST", QUrl(base + "/api/login"),
                                      R"({"phone":"13800000002","password":"demo-premium-2"})",
                                      {{"Content-Type", "application/json"}});
    const QByteArray token = object(login.body)["token"].toString().toUtf8();
    // Without a token the search at the end would prove nothing.
    QVERIFY(!token.isEmpty());
    // Sends the token in a header, giving the program a chance to log it there too.
    httpCall("GET", QUrl(base + "/api/setting-data"), {}, {{"Authorization", "Bearer " + token}});
    // Log lines travel through a pipe and may arrive after the HTTP answer.
    QTest::qWait(200);
    output += program.readAll();
    program.terminate();
    program.waitForFinished();
    // The demo credentials are printed before this point on purpose, so only the text from here on
    // is searched.
    const QByteArray afterStart = output.mid(output.indexOf("listening on"));
    // Shows that requests are being logged at all; otherwise the two checks after it would pass on
    // empty output.
    QVERIFY(afterStart.contains("POST /api/login -> 200"));
    QVERIFY(!afterStart.contains("demo-premium-2"));
    QVERIFY(!afterStart.contains(token));
}

// Provides an event loop without needing a display. The moc include below is required because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(BackendsimTest)
#include "backendsim_test.moc"
