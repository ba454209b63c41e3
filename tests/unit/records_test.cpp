/*
 * Pins down how four records are read from JSON and written back: users, plans, settings and vpn
 * nodes, plus the labels for plan types. Most tests feed a small JSON text to fromJson and compare
 * fields, or expect InvalidRecord. Round-trip tests pass toJson's output to fromJson again and
 * check the order of the written members. How strictly a member is read differs by record and by
 * member, so the tables of good and bad input are the reference when changing a reader.
 */
#include "models/invalid_record.h"
#include "models/plan_model.h"
#include "models/plan_type.h"
#include "models/settings_model.h"
#include "models/user_model.h"
#include "models/vpn.h"

#include <QTest>

using Json = nlohmann::ordered_json;

// Lets QVariant hold a Json, which the Json columns of the data tables rely on. The macro belongs
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Json)

namespace {

// Malformed text throws nlohmann's own parse error, so a typo in a test's JSON is not mistaken for
// the InvalidRecord that a test expects.
Json parse(const char* text)
{
    return Json::parse(text);
}

// ordered_json keeps members in the order they were inserted, so the result is the order in which
// toJson wrote them. Plain nlohmann::json would sort them by key and hide a change of order.
std::vector<std::string> memberNames(const Json& object)
{
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items())
        names.push_back(key);
    return names;
}

} // namespace

class RecordsTest : public QObject {
    Q_OBJECT

private slots:
    void userDefaults();
    // Qt Test calls the _data function first to fill a table, then runs the test of the same name
    // once per row.
    void userIntegersAreLenient_data();
    void userIntegersAreLenient();
    void userIdIsTheMembersTextForm_data();
    void userIdIsTheMembersTextForm();
    void invalidUsers_data();
    void invalidUsers();
    void userRoundTripsInMemberOrder();

    void planFromAnIdTypeAndTextPriceType();
    void planLabels_data();
    void planLabels();
    void invalidPlans_data();
    void invalidPlans();
    void planTypeLabels();

    void settingsDefaultsComeFromTheBackendUrl();
    void settingsWriteLinkedinAsLinkedIn();
    void settingsMemberOrder();
    void invalidSettings_data();
    void invalidSettings();

    void vpnFromJson_data();
    void vpnFromJson();
    void vpnRoundTripLosesTheTwoFlags();
};

void RecordsTest::userDefaults()
{
    const UserModel fromId = UserModel::fromJson(parse(R"({"id": 42})"));
    QCOMPARE(fromId.id, QStringLiteral("42"));
    // Members missing from the JSON take the record's defaults, which are not all zero: bandwidth
    // is 10 and status is 1.
    QCOMPARE(fromId.bandwidth, qint64(10));
    QCOMPARE(fromId.status, qint64(1));
    QCOMPARE(fromId.expireDate, QString());
    QVERIFY(!fromId.email);
    // An id alone does not make a user signed in.
    QVERIFY(!fromId.isSignedIn());

    const UserModel empty = UserModel::fromJson(Json::object());
    // The missing id becomes the text "null", the same value a default-built UserModel has, so the
    // two compare equal.
    QCOMPARE(empty.id, QStringLiteral("null"));
    QCOMPARE(empty, UserModel{});
}

void RecordsTest::userIntegersAreLenient_data()
{
    // User integers are read leniently: a value that is not a whole number, or text of one,
    // becomes 0 instead of making the record invalid.
    QTest::addColumn<Json>("dataUse");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("text") << Json("1024") << qint64(1024);
    QTest::newRow("number") << Json(1024) << qint64(1024);
    QTest::newRow("empty text") << Json("") << qint64(0);
    QTest::newRow("fraction") << Json(3.5) << qint64(0);
    // A float is refused even when it has no fraction: 5.0 gives 0, not 5, both as a number and as
    // text.
    QTest::newRow("whole float") << Json(5.0) << qint64(0);
    QTest::newRow("text 5.0") << Json("5.0") << qint64(0);
    QTest::newRow("letters") << Json("abc") << qint64(0);
    QTest::newRow("boolean") << Json(true) << qint64(0);
    QTest::newRow("null") << Json(nullptr) << qint64(0);
    QTest::newRow("negative text") << Json("-12") << qint64(-12);
    // One leading sign is accepted, a second is not, and blanks are not trimmed: "+12" gives 12,
    // while "+-12" and " 12" give 0.
    QTest::newRow("plus sign") << Json("+12") << qint64(12);
    QTest::newRow("two signs") << Json("+-12") << qint64(0);
    QTest::newRow("blank inside") << Json(" 12") << qint64(0);
    // Twenty nines exceed the 64-bit maximum of 9223372036854775807. The result is 0, not the
    // nearest limit.
    QTest::newRow("beyond 64 bits") << Json("99999999999999999999") << qint64(0);
    // The largest value must come through exactly; a detour through double would round it.
    QTest::newRow("largest") << Json(9223372036854775807LL) << qint64(9223372036854775807LL);
    QTest::newRow("object") << Json::object({{"a", 1}}) << qint64(0);
}

void RecordsTest::userIntegersAreLenient()
{
    QFETCH(Json, dataUse);
    QFETCH(qint64, expected);
    // The inner braces hold a name and a value, so nlohmann builds an object with one member, not
    // an array.
    QCOMPARE(UserModel::fromJson(Json{{"data_use", dataUse}}).dataUse, expected);
}

void RecordsTest::userIdIsTheMembersTextForm_data()
{
    QTest::addColumn<Json>("user");
    QTest::addColumn<QString>("id");
    QTest::newRow("number") << parse(R"({"id": 42})") << QStringLiteral("42");
    QTest::newRow("text") << parse(R"({"id": "u-7"})") << QStringLiteral("u-7");
    // A number keeps the form it has in JSON, so 42.0 stays "42.0" and is a different id from
    // "42". Text is taken without its quotes.
    QTest::newRow("float") << parse(R"({"id": 42.0})") << QStringLiteral("42.0");
    QTest::newRow("boolean") << parse(R"({"id": true})") << QStringLiteral("true");
    // A null id and an absent one cannot be told apart afterwards: both give the text "null".
    QTest::newRow("null") << parse(R"({"id": null})") << QStringLiteral("null");
    QTest::newRow("absent") << parse(R"({})") << QStringLiteral("null");
}

void RecordsTest::userIdIsTheMembersTextForm()
{
    QFETCH(Json, user);
    QFETCH(QString, id);
    QCOMPARE(UserModel::fromJson(user).id, id);
}

void RecordsTest::invalidUsers_data()
{
    // Each row has a single fault, so a row that stops throwing points at the one check that was
    // lost. Unlike the integers above, texts and booleans are strict: the wrong kind rejects the
    // whole user.
    QTest::addColumn<Json>("user");
    QTest::newRow("name is a number") << parse(R"({"name": 5})");
    QTest::newRow("email is an object") << parse(R"({"email": {}})");
    QTest::newRow("expireDate is a number") << parse(R"({"expireDate": 20260101})");
    // Neither 1 nor "true" is converted; isSubscribed has to be a JSON boolean.
    QTest::newRow("isSubscribed is 1") << parse(R"({"isSubscribed": 1})");
    QTest::newRow("isSubscribed is text") << parse(R"({"isSubscribed": "true"})");
    QTest::newRow("not an object") << parse(R"([{"id": 1}])");
    QTest::newRow("a string") << parse(R"("user")");
}

void RecordsTest::invalidUsers()
{
    QFETCH(Json, user);
    QVERIFY_THROWS_EXCEPTION(InvalidRecord, UserModel::fromJson(user));
}

void RecordsTest::userRoundTripsInMemberOrder()
{
    // The input mixes kinds on purpose: a numeric id, integers given as text, a numeric price and
    // a member the model does not know. Several known members, such as image and bandwidth, are
    // left out.
    const Json server = parse(R"({
        "id": 7, "name": "Li", "email": "li@example.com", "phone": "13800000000",
        "data_use": "4096", "time_duration": 120, "status": "0", "plan_type": "gold",
        "expireDate": "2027-01-31", "discount_price": 9.9, "isSubscribed": true,
        "payment_method": "alipay", "unknown": [1, 2]
    })");
    const UserModel user = UserModel::fromJson(server);
    // The text "0" is read as 0 and does not fall back to the default status of 1.
    QCOMPARE(user.status, qint64(0));
    QCOMPARE(user.dataUse, qint64(4096));
    // The price is kept as text, so the number 9.9 becomes "9.9".
    QCOMPARE(user.discountPrice, std::optional<QString>(QStringLiteral("9.9")));
    QCOMPARE(user.isSubscribed, std::optional<bool>(true));

    const Json json = user.toJson();
    // All 22 members are written, including those absent from the input, while "unknown" is gone.
    QCOMPARE(memberNames(json), (std::vector<std::string>{"id",
                                                          "name",
                                                          "email",
                                                          "phone",
                                                          "image",
                                                          "data_use",
                                                          "time_duration",
                                                          "bandwidth",
                                                          "reffer_code",
                                                          "status",
                                                          "subscription",
                                                          "last_subscription_id",
                                                          "plan_type",
                                                          "expireDate",
                                                          "subscription_created",
                                                          "title",
                                                          "discount_price",
                                                          "user_created",
                                                          "isSubscribed",
                                                          "order_id",
                                                          "payment_id",
                                                          "payment_method"}));
    // Writing settles the mixed kinds: the numeric id comes out as text and the textual data_use
    // as a number. The check of names above also matters here, since operator[] on a const Json
    // requires the member to exist.
    QVERIFY(json["id"] == Json("7"));
    QVERIFY(json["data_use"] == Json(4096));
    // A value that was not given is written as null, not left out.
    QVERIFY(json["image"] == Json(nullptr));
    QCOMPARE(UserModel::fromJson(json), user);
    // The default user's id is written as the text "null" and read back as the same text, so even
    // an empty record survives the round trip.
    QCOMPARE(UserModel::fromJson(UserModel{}.toJson()), UserModel{});
}

void RecordsTest::planFromAnIdTypeAndTextPriceType()
{
    // price_type may be text: "90" is read as 90 and gives the length in days that the label
    // shows.
    const PlanModel plan =
        PlanModel::fromJson(parse(R"({"id": 3, "type": "gold", "price_type": "90"})"));
    QCOMPARE(plan.id, qint64(3));
    QCOMPARE(plan.type, std::optional<QString>(QStringLiteral("gold")));
    QCOMPARE(plan.duration, qint64(1));
    QCOMPARE(plan.price, QStringLiteral("0.00"));
    QCOMPARE(plan.discountPrice, QStringLiteral("0.00"));
    QCOMPARE(plan.priceType, qint64(90));
    QCOMPARE(plan.bonusDays, qint64(0));
    QCOMPARE(plan.device, qint64(1));
    QCOMPARE(plan.status, qint64(1));
    QCOMPARE(plan.displayLabel(), QStringLiteral("90天会员"));
    QCOMPARE(plan.bonusLabel(), std::nullopt);
    // Total days are price_type times duration plus bonus, here 90 * 1 + 0 = 90.
    QCOMPARE(plan.totalDays(), std::optional<qint64>(90));
}

void RecordsTest::planLabels_data()
{
    QTest::addColumn<Json>("plan");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("bonus"); // empty: none
    QTest::addColumn<qint64>("totalDays");
    QTest::newRow("defaults") << Json::object() << "30天会员"
                              << "" << qint64(30);
    // Duration counts towards the total but not the label: 30 * 3 + 7 = 97 days, while the label
    // still says 30.
    QTest::newRow("bonus 7") << parse(R"({"bonus_days": 7, "duration": 3})") << "30天会员"
                             << "额外赠送7天" << qint64(97);
    QTest::newRow("bonus 0") << parse(R"({"bonus_days": 0})") << "30天会员"
                             << "" << qint64(30);
    // A negative bonus has no label yet is still subtracted: 365 * 1 - 2 = 363.
    QTest::newRow("negative bonus")
        << parse(R"({"bonus_days": -2, "price_type": 365})") << "365天会员"
        << "" << qint64(363);
    // Unreadable text for price_type falls back to its default of 30, not to 0, and the bonus "5"
    // is read as 5: 30 + 5 = 35.
    QTest::newRow("lenient texts")
        << parse(R"({"bonus_days": "5", "price_type": "x"})") << "30天会员"
        << "额外赠送5天" << qint64(35);
}

void RecordsTest::planLabels()
{
    QFETCH(Json, plan);
    QFETCH(QString, display);
    QFETCH(QString, bonus);
    QFETCH(qint64, totalDays);
    const PlanModel model = PlanModel::fromJson(plan);
    QCOMPARE(model.displayLabel(), display);
    // The table marks "no bonus label" with an empty text, so a missing label is turned into one
    // before comparing.
    QCOMPARE(model.bonusLabel().value_or(QString()), bonus);
    QCOMPARE(model.totalDays(), std::optional<qint64>(totalDays));
}

void RecordsTest::invalidPlans_data()
{
    // Plans are stricter than users: id, duration, device and status must be JSON integers, so "3"
    // and 3.0 are both refused. The lenient members are bonus_days and price_type, covered by
    // planLabels.
    QTest::addColumn<Json>("plan");
    QTest::newRow("price is a number") << parse(R"({"price": 19.9})");
    QTest::newRow("discount price is a number") << parse(R"({"discount_price": 10})");
    QTest::newRow("id is text") << parse(R"({"id": "3"})");
    QTest::newRow("id is a float") << parse(R"({"id": 3.0})");
    QTest::newRow("duration is text") << parse(R"({"duration": "2"})");
    QTest::newRow("device is a boolean") << parse(R"({"device": true})");
    QTest::newRow("status is text") << parse(R"({"status": "1"})");
    // In this row and the next three, a wrong kind in title, description, created_at or updated_at
    // also rejects the plan.
    QTest::newRow("dropped title is a number") << parse(R"({"title": 1})");
    QTest::newRow("dropped description is a list") << parse(R"({"description": []})");
    QTest::newRow("dropped created_at is a number") << parse(R"({"created_at": 0})");
    QTest::newRow("dropped updated_at is a boolean") << parse(R"({"updated_at": false})");
    QTest::newRow("type is a number") << parse(R"({"type": 1})");
    QTest::newRow("not an object") << parse("null");
}

void RecordsTest::invalidPlans()
{
    QFETCH(Json, plan);
    QVERIFY_THROWS_EXCEPTION(InvalidRecord, PlanModel::fromJson(plan));
}

void RecordsTest::planTypeLabels()
{
    // The second argument of both label functions picks the language: true gives Chinese, false
    // English.
    const std::optional<QString> gold = QStringLiteral("gold");
    const std::optional<QString> premium = QStringLiteral("premium");
    const std::optional<QString> other = QStringLiteral("silver");
    QCOMPARE(PlanType::profileLabel(gold, true), QStringLiteral("黄金会员"));
    QCOMPARE(PlanType::profileLabel(premium, false), QStringLiteral("Premium"));
    // The two functions treat an unknown or missing type differently: the profile label falls back
    // to the free user, the subscription label to premium. "silver" therefore gets a different
    // label from each.
    QCOMPARE(PlanType::profileLabel(other, true), QStringLiteral("免费用户"));
    QCOMPARE(PlanType::profileLabel(std::nullopt, false), QStringLiteral("Free"));
    QCOMPARE(PlanType::subscriptionLabel(gold, false), QStringLiteral("Gold"));
    QCOMPARE(PlanType::subscriptionLabel(other, true), QStringLiteral("高级会员"));
    QCOMPARE(PlanType::subscriptionLabel(std::nullopt, false), QStringLiteral("Premium"));
}

void RecordsTest::settingsDefaultsComeFromTheBackendUrl()
{
    // The base has no trailing slash; the default paths bring their own.
    const QString base = QStringLiteral("https://api.example.test:8443");
    const SettingsModel settings = SettingsModel::fromJson(parse(R"({"name": "Kestrix"})"), base);
    QCOMPARE(settings.name, QStringLiteral("Kestrix"));
    QCOMPARE(settings.privacyPolicy, base + QStringLiteral("/privacy-policy"));
    QCOMPARE(settings.termsCondition, base + QStringLiteral("/terms-and-condition"));
    QCOMPARE(settings.notificationTime, qint64(0));
    QCOMPARE(settings.url, QString());

    // A given link is kept as it is, without being joined to the base, whereas null counts as
    // missing and gets the default.
    const SettingsModel given =
        SettingsModel::fromJson(parse(R"({"privacy_policy": "p", "terms_condition": null})"), base);
    QCOMPARE(given.privacyPolicy, QStringLiteral("p"));
    QCOMPARE(given.termsCondition, base + QStringLiteral("/terms-and-condition"));
}

void RecordsTest::settingsWriteLinkedinAsLinkedIn()
{
    const SettingsModel settings =
        SettingsModel::fromJson(parse(R"({"linkedin": "https://linkedin.example/k"})"), "http://b");
    // The member is read as "linkedin" but written as "linked_in", so the value does not survive a
    // round trip through this JSON.
    const Json json = settings.toJson();
    QVERIFY(json["linked_in"] == Json("https://linkedin.example/k"));
    QVERIFY(!json.contains("linkedin"));
    // Read back from its own JSON, the member is empty.
    QCOMPARE(SettingsModel::fromJson(json, "http://b").linkedIn, QString());
}

void RecordsTest::settingsMemberOrder()
{
    // One member is given, yet all 31 are written, in this fixed order.
    const Json json =
        SettingsModel::fromJson(parse(R"({"notification_time": 30})"), "http://b").toJson();
    QCOMPARE(memberNames(json), (std::vector<std::string>{"name",
                                                          "url",
                                                          "share",
                                                          "phone1",
                                                          "email1",
                                                          "facebook",
                                                          "instagram",
                                                          "twitter",
                                                          "whatsapp",
                                                          "linked_in",
                                                          "logo",
                                                          "telegram",
                                                          "terms_condition",
                                                          "privacy_policy",
                                                          "admob_id",
                                                          "android_reward_id",
                                                          "apple_reward_id",
                                                          "android_open_unit_id",
                                                          "ios_open_unit_id",
                                                          "android_native_unit_id",
                                                          "ios_native_unit_id",
                                                          "android_interstitial_unit_id",
                                                          "ios_interstitial_unit_id",
                                                          "android_banner_unit_id",
                                                          "ios_banner_unit_id",
                                                          "android_revenuecat_unit_id",
                                                          "ios_revenuecat_unit_id",
                                                          "official_website",
                                                          "notification_time",
                                                          "created_at",
                                                          "updated_at"}));
    QVERIFY(json["notification_time"] == Json(30));
    // The default link is written out in full. Since a given link is kept when read, reading this
    // JSON with another base would still yield the link built from the first.
    QVERIFY(json["privacy_policy"] == Json("http://b/privacy-policy"));
}

void RecordsTest::invalidSettings_data()
{
    QTest::addColumn<Json>("settings");
    QTest::newRow("text member is a number") << parse(R"({"official_website": 1})");
    QTest::newRow("linkedin is a list") << parse(R"({"linkedin": []})");
    // Unlike a user's integers, notification_time is not lenient: text and fractions reject the
    // settings.
    QTest::newRow("notification_time is text") << parse(R"({"notification_time": "30"})");
    QTest::newRow("notification_time is a float") << parse(R"({"notification_time": 1.5})");
}

void RecordsTest::invalidSettings()
{
    QFETCH(Json, settings);
    QVERIFY_THROWS_EXCEPTION(InvalidRecord, SettingsModel::fromJson(settings, "http://b"));
}

void RecordsTest::vpnFromJson_data()
{
    QTest::addColumn<Json>("json");
    QTest::addColumn<bool>("status");
    QTest::addColumn<bool>("provideTo");
    QTest::addColumn<qint64>("ping");
    // A node without a ping gets -1, which keeps "not given" apart from a ping of 0.
    QTest::newRow("empty") << Json::object() << false << false << qint64(-1);
    // The flags are not read as booleans: status is true for the number 1, and provideTo for the
    // exact text "Premium".
    QTest::newRow("server flags") << parse(R"({"status": 1, "provide_to": "Premium", "ping": 80})")
                                  << true << true << qint64(80);
    // nlohmann compares numbers by value across integer and float, so 1.0 equals 1.
    QTest::newRow("1.0 is the number 1")
        << parse(R"({"status": 1.0})") << true << false << qint64(-1);
    // JSON booleans are accepted without an error but read as false, which is what makes the round
    // trip below lose the flags.
    QTest::newRow("boolean flags")
        << parse(R"({"status": true, "provide_to": true})") << false << false << qint64(-1);
    // The text "1" is not the number 1, and the comparison with "Premium" is case-sensitive.
    QTest::newRow("other texts") << parse(R"({"status": "1", "provide_to": "premium"})") << false
                                 << false << qint64(-1);
}

void RecordsTest::vpnFromJson()
{
    QFETCH(Json, json);
    QFETCH(bool, status);
    QFETCH(bool, provideTo);
    QFETCH(qint64, ping);
    const Vpn vpn = Vpn::fromJson(json);
    QCOMPARE(vpn.status, status);
    QCOMPARE(vpn.provideTo, provideTo);
    QCOMPARE(vpn.ping, ping);
}

void RecordsTest::vpnRoundTripLosesTheTwoFlags()
{
    const Vpn empty = Vpn::fromJson(Json::object());
    // Absent id and serverIp become the text "null", while an absent city is empty and an absent
    // secretKey stays unset.
    QCOMPARE(empty.id, QStringLiteral("null"));
    QCOMPARE(empty.serverIp, QStringLiteral("null"));
    QCOMPARE(empty.city, QString());
    QVERIFY(!empty.secretKey);

    Vpn node;
    node.id = QStringLiteral("clash_jp1.example.com_443");
    node.serverIp = QStringLiteral("203.0.113.7");
    node.serverType = QStringLiteral("Vless");
    node.countryNames = QStringLiteral("🇯🇵 Tokyo 01");
    node.countryCode = QStringLiteral("Tokyo");
    node.status = true;
    node.provideTo = true;
    node.city = QStringLiteral("42ms");
    node.serverAddress = QStringLiteral("vless://u@203.0.113.7:443?security=reality#x");
    node.ping = 42;

    const Json json = node.toJson();
    QCOMPARE(
        memberNames(json),
        (std::vector<std::string>{"id", "server_ip", "server_type", "country_names", "country_code",
                                  "status", "provide_to", "city", "server_address", "username",
                                  "password", "remote_id", "local_id", "secret_key", "ping"}));
    // toJson writes both flags as booleans, whereas fromJson looks for 1 and "Premium".
    QVERIFY(json["status"] == Json(true));
    QVERIFY(json["secret_key"] == Json(nullptr));

    // The expected node is a copy with just the two flags cleared, so the comparison also proves
    // that the other compared fields survive.
    Vpn expected = node;
    expected.status = false;
    expected.provideTo = false;
    QCOMPARE(Vpn::fromJson(json), expected);

    // Apart from the flags, wrong kinds are errors: ping does not accept text, nor city a number.
    QVERIFY_THROWS_EXCEPTION(InvalidRecord, Vpn::fromJson(parse(R"({"ping": "80"})")));
    QVERIFY_THROWS_EXCEPTION(InvalidRecord, Vpn::fromJson(parse(R"({"city": 5})")));
}

QTEST_GUILESS_MAIN(RecordsTest)
#include "records_test.moc"
