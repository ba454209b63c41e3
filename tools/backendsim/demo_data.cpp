/*
 * Fills the backend state with fixed sample data: four accounts covering a gold plan, a premium
 * plan, no plan and a ban, then five plans, the settings and the desktop version. Users are
 * created first and adjusted through the reference addUser returns. The phone, password and
 * description of each account go back to the caller, which can then show logins that work.
 */
#include "backend_state.h"

// Demo accounts, plans and settings for `backendsim --seed-demo` and tests.
QList<BackendState::DemoAccount> BackendState::seedDemo()
{
    // These entries are what the caller sees. Two of the users below take phone and password from
    // this list by index, the other two repeat them as literals, so a change to entry two or four
    // must be made in both places.
    QList<DemoAccount> accounts{
        {QStringLiteral("13800000001"), QStringLiteral("demo-gold-1"),
         QStringLiteral("gold plan, 30 days")},
        {QStringLiteral("13800000002"), QStringLiteral("demo-premium-2"),
         QStringLiteral("premium plan, a year")},
        {QStringLiteral("13800000003"), QStringLiteral("demo-free-3"), QStringLiteral("no plan")},
        {QStringLiteral("13800000004"), QStringLiteral("demo-banned-4"), QStringLiteral("banned")},
    };
    // Each reference from addUser is finished with before the next addUser call, so nothing here
    // relies on it staying valid while more users are added.
    SimUser& gold = addUser(accounts[0].phone, QStringLiteral("Gold Demo"),
                            QStringLiteral("gold@demo.lumora.test"), accounts[0].password);
    gold.planType = QStringLiteral("gold");
    // Expiry dates count from today(), so the plan is current whenever the data is seeded.
    gold.expires = today().addDays(30);
    gold.dataUse = 1001;
    gold.timeDuration = 3600;

    SimUser& premium =
        addUser(QStringLiteral("13800000002"), QStringLiteral("Premium Demo"),
                QStringLiteral("premium@demo.lumora.test"), QStringLiteral("demo-premium-2"));
    premium.planType = QStringLiteral("premium");
    premium.expires = today().addDays(365);

    addUser(accounts[2].phone, QStringLiteral("Free Demo"), QStringLiteral("free@demo.lumora.test"),
            accounts[2].password);

    SimUser& banned =
        addUser(QStringLiteral("13800000004"), QStringLiteral("Banned Demo"),
                QStringLiteral("banned@demo.lumora.test"), QStringLiteral("demo-banned-4"));
    // The banned user also has a gold plan with 30 days left, so a refusal comes from the flag and
    // not from an expired plan.
    banned.planType = QStringLiteral("gold");
    banned.expires = today().addDays(30);
    banned.banned = true;

    addPlan({0, QStringLiteral("Gold Monthly"), QStringLiteral("gold"), 1, QStringLiteral("19.90"),
             QStringLiteral("15.90"), 30, 0, 1, 1});
    // The first price is three times the monthly one, 3 x 19.90 = 59.70, while the second, 45.00,
    // is below 3 x 15.90 = 47.70.
    addPlan({0, QStringLiteral("Gold Quarterly"), QStringLiteral("gold"), 3,
             QStringLiteral("59.70"), QStringLiteral("45.00"), 30, 7, 2, 1});
    addPlan({0, QStringLiteral("Premium Monthly"), QStringLiteral("premium"), 1,
             QStringLiteral("29.90"), QStringLiteral("29.90"), 30, 0, 3, 1});
    addPlan({0, QStringLiteral("Premium Yearly"), QStringLiteral("premium"), 1,
             QStringLiteral("299.00"), QStringLiteral("239.00"), 365, 30, 5, 1});
    // The one plan whose last field is 0.
    addPlan({0, QStringLiteral("Retired"), QStringLiteral("premium"), 1, QStringLiteral("9.90"),
             QStringLiteral("9.90"), 30, 0, 1, 0});

    settings.insert(QStringLiteral("name"), QStringLiteral("Kestrix"));
    settings.insert(QStringLiteral("official_website"), QStringLiteral("https://www.example.com"));
    settings.insert(QStringLiteral("email1"), QStringLiteral("support@demo.lumora.test"));
    settings.insert(QStringLiteral("telegram"), QStringLiteral("https://t.me/example"));
    settings.insert(QStringLiteral("linkedin"),
                    QStringLiteral("https://www.linkedin.com/company/example"));
    // Stored as a number, unlike the string settings above.
    settings.insert(QStringLiteral("notification_time"), 30);
    desktopVersion = QStringLiteral("1.0.0");
    desktopLink = QStringLiteral("https://www.example.com/download");
    return accounts;
}
