/*
 * Picks the Chinese or English label for a plan type; both lookups share the wording of the paid
 * types and differ in what they make of an unknown one.
 */
#include "plan_type.h"

namespace {

QString goldLabel(bool chinese)
{
    return chinese ? QStringLiteral("黄金会员") : QStringLiteral("Gold");
}

QString premiumLabel(bool chinese)
{
    return chinese ? QStringLiteral("高级会员") : QStringLiteral("Premium");
}

} // namespace

QString PlanType::profileLabel(const std::optional<QString>& type, bool chinese)
{
    // An empty optional equals no string, so a missing type falls through to the free label.
    if (type == QLatin1String(gold))
        return goldLabel(chinese);
    if (type == QLatin1String(premium))
        return premiumLabel(chinese);
    return chinese ? QStringLiteral("免费用户") : QStringLiteral("Free");
}

QString PlanType::subscriptionLabel(const std::optional<QString>& type, bool chinese)
{
    return type == QLatin1String(gold) ? goldLabel(chinese) : premiumLabel(chinese);
}
