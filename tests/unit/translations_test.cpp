/*
 * Checks the app's text lookup from three sides: the raw tables, the controller's translate and
 * Qt's own translation calls. The store and the locale are shared by the whole process, so init
 * gives a test a fresh folder and no locale, and cleanup closes the store and clears the locale
 * again. A slot ending in _data fills rows, which Qt Test feeds one by one to the slot of the same
 * name without that ending. A test that depends on the stored language goes through startWithLan,
 * which has to run before the lookup.
 */
#include "controllers/language_controller.h"
#include "helpers/app_translations.h"
#include "helpers/app_translator.h"
#include "helpers/pref.h"
#include "helpers/store/box.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

class TranslationsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void bothLanguagesHoldTheSame177Keys();
    void screenTexts_data();
    void screenTexts();
    void languageFollowsLocaleThenPreference_data();
    void languageFollowsLocaleThenPreference();
    void unknownKeysComeBackUnchanged_data();
    void unknownKeysComeBackUnchanged();
    void qtLookupUsesTheSameTable();

private:
    // Reopens the store with "lan" set to the given text, or with the key removed when there is
    // none.
    void startWithLan(const std::optional<QString>& lan);

    // A pointer lets init swap in a new folder. QTemporaryDir deletes its folder on destruction,
    // so the previous one goes away at that moment.
    std::unique_ptr<QTemporaryDir> _dir;
};

void TranslationsTest::init()
{
    // Qt Test calls init before each data row too, so rows of one table do not share a folder.
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
    // A locale outranks the stored "lan", so one left over from another test would decide the
    // result here.
    AppTranslations::setLocale(std::nullopt);
    Pref::initializeStore(_dir->path());
}

void TranslationsTest::cleanup()
{
    // Closed here while the folder still exists; the folder goes only when _dir is replaced or
    // destroyed.
    Pref::closeStore();
    AppTranslations::setLocale(std::nullopt);
}

// "lan" is written before the client starts; nothing in the client writes it.
void TranslationsTest::startWithLan(const std::optional<QString>& lan)
{
    // init has already opened the store on this folder, so it is closed before the box is opened
    // by hand. The inner block then drops the box before Pref opens the folder again.
    Pref::closeStore();
    {
        // This has to be the box Pref reads "lan" from, otherwise the row "lan en" would still get
        // the Chinese default.
        auto box = Box::open(_dir->path(), QStringLiteral("data"));
        if (lan)
            box->put(QStringLiteral("lan"), *lan);
        else
            box->remove(QStringLiteral("lan"));
    }
    Pref::initializeStore(_dir->path());
}

void TranslationsTest::bothLanguagesHoldTheSame177Keys()
{
    const auto& table = AppTranslations::keys();
    QCOMPARE(table.size(), 2);
    const auto& en = table.value(QStringLiteral("en"));
    const auto& zh = table.value(QStringLiteral("zh"));
    // The loop below ties the three equal counts together: a key in the order must be present in
    // both tables, and with text.
    QCOMPARE(en.size(), 177);
    QCOMPARE(zh.size(), 177);
    QCOMPARE(AppTranslations::keyOrder().size(), 177);
    for (const QString& key : AppTranslations::keyOrder()) {
        // The key is the failure message, since the loop would not otherwise tell which one is
        // missing.
        QVERIFY2(en.contains(key) && zh.contains(key), qPrintable(key));
        QVERIFY2(!en.value(key).isEmpty() && !zh.value(key).isEmpty(), qPrintable(key));
    }
    QCOMPARE(AppTranslations::keyOrder().first(), QStringLiteral("refer_code"));
    QCOMPARE(AppTranslations::keyOrder().last(), QStringLiteral("continue"));
}

void TranslationsTest::screenTexts_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("zh");
    // The key doubles as the row name, so a failure names the text at fault. The literals hold
    // Chinese and an emoji, hence fromUtf8.
    const auto row = [](const char* key, const char* en, const char* zh) {
        QTest::newRow(key) << QString::fromUtf8(key) << QString::fromUtf8(en)
                           << QString::fromUtf8(zh);
    };
    row("phone", "Phone", "手机号");
    // This key and the next differ only by the question mark but carry different texts: one line
    // here, a line break there.
    row("forgot_password?", "Forgot password?", "忘记密码？");
    row("forgot_password", "Forgot\nPassword", "忘记\n密码");
    // The trailing space belongs to the English text; the Chinese text has none.
    row("dont_have_an_account?", "Don't have an account? ", "还没有账号？");
    // Here the key itself ends in a space. Without it the lookup misses, as the row "missing
    // trailing space" further down shows.
    row("already_have_an_account? ", "Already have an account? ", "已有账号？");
    row("sign_in", "Sign in", "登录");
    row("register", "Register", "注册");
    row("enter_confirm_password", "Enter your confirm password", "请确认密码");
    row("subscription_refresh_hint",
        "If your subscription expiry is not updated after purchase and still unusable, please "
        "restart the app",
        "如果购买后到期时间未刷新，且不可用，请尝试重新启动app");
    // clang-format does not settle on strings with emoji.
    // clang-format off
    row("gold_holder_premium_warning",
        "Your Gold membership is still active. If you purchase a Premium plan, the Premium plan "
        "will be used first.\n⚠️ Note!!! Purchasing a Premium plan will NOT change your Gold "
        "membership expiry date. Both plans are consumed simultaneously.",
        "您的黄金会员暂未过期，如果购买高级会员套餐，会优先使用高级会员套餐。\n"
        "⚠️注意！！！购买高级会员并不会改变您的黄金会员到期时间，两种套餐会同步消耗。");
    // clang-format on
    row("premium_holder_gold_warning",
        "You already have a Premium plan. Purchasing a Gold plan will not extend your "
        "subscription time.",
        "您已购买高级套餐，购买黄金套餐并不会增加您的订阅时间");
    row("ok", "OK", "确定");
    row("official_website", "Official Website", "官网");
    row("loading", "Loading...", "加载中...");
    row("logout", "Logout", "退出登录");
    row("report_des", "This is a summary of information from using Kestrix while connected",
        "这是使用 Kestrix 连接期间的信息摘要");
    row("cancel", "Cancel", "取消");
}

void TranslationsTest::screenTexts()
{
    QFETCH(QString, key);
    QFETCH(QString, en);
    QFETCH(QString, zh);
    LanguageController controller;
    // The locale changes after the controller is built, and the same controller must follow, so
    // translate cannot hold on to the language it first saw.
    AppTranslations::setLocale(QStringLiteral("en"));
    QCOMPARE(controller.translate(key), en);
    AppTranslations::setLocale(QStringLiteral("zh"));
    QCOMPARE(controller.translate(key), zh);
}

void TranslationsTest::languageFollowsLocaleThenPreference_data()
{
    // The columns are plain strings, so the test itself turns an empty "lan" into a removed key
    // and skips setLocale for an empty locale.
    QTest::addColumn<QString>("locale"); // empty: none set yet
    QTest::addColumn<QString>("lan");    // empty: absent
    QTest::addColumn<QString>("phone");
    QTest::newRow("nothing set: Chinese") << ""
                                          << ""
                                          << "手机号";
    QTest::newRow("lan en") << ""
                            << "en"
                            << "Phone";
    QTest::newRow("lan zh") << ""
                            << "zh"
                            << "手机号";
    QTest::newRow("locale wins over lan") << "zh"
                                          << "en"
                                          << "手机号";
    // An unknown locale does not fall through to "lan": with "fr" and "zh" the result is English,
    // not Chinese.
    QTest::newRow("unknown locale: English") << "fr"
                                             << "zh"
                                             << "Phone";
    // Unknown and absent differ: "de" gives English, while no "lan" at all gives Chinese.
    QTest::newRow("unknown lan: English") << ""
                                          << "de"
                                          << "Phone";
}

void TranslationsTest::languageFollowsLocaleThenPreference()
{
    QFETCH(QString, locale);
    QFETCH(QString, lan);
    QFETCH(QString, phone);
    startWithLan(lan.isEmpty() ? std::nullopt : std::optional(lan));
    // init has cleared the locale, so skipping this call leaves none set.
    if (!locale.isEmpty())
        AppTranslations::setLocale(locale);
    QCOMPARE(LanguageController().translate(QStringLiteral("phone")), phone);
    // The table read directly must pick the same language as the controller.
    QCOMPARE(AppTranslations::current().value(QStringLiteral("phone")), phone);
}

void TranslationsTest::unknownKeysComeBackUnchanged_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("unknown") << QStringLiteral("no_such_key");
    // A null and an empty QString compare equal, so the row passes with either.
    QTest::newRow("empty") << QString();
    QTest::newRow("missing trailing space") << QStringLiteral("already_have_an_account?");
    // "phone" is a key and "Phone" only its English text, so this row shows that case counts.
    QTest::newRow("other case") << QStringLiteral("Phone");
}

void TranslationsTest::unknownKeysComeBackUnchanged()
{
    QFETCH(QString, key);
    QCOMPARE(LanguageController().translate(key), key);
}

void TranslationsTest::qtLookupUsesTheSameTable()
{
    AppTranslator translator;
    // Qt keeps just the pointer, so the translator is removed at the end, before it leaves the
    // stack.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    AppTranslations::setLocale(QStringLiteral("en"));
    QCOMPARE(qtTrId("sign_in"), QStringLiteral("Sign in"));
    // The source text serves as the key here, so a lookup with a context reaches the same table as
    // one by id.
    QCOMPARE(QCoreApplication::translate("SigninScreen", "continue"), QStringLiteral("Continue"));
    AppTranslations::setLocale(QStringLiteral("zh"));
    QCOMPARE(qtTrId("sign_in"), QStringLiteral("登录"));
    // qtTrId returns the id itself when no translator has a text for it.
    QCOMPARE(qtTrId("no_such_key"), QStringLiteral("no_such_key"));
    QCoreApplication::removeTranslator(&translator);
}

// Creates a QCoreApplication without a GUI, which installTranslator needs. The .moc include
// follows because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TranslationsTest)
#include "translations_test.moc"
