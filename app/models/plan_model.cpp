/*
 * Builds a plan from its JSON object and words its labels. Most members are strict, so one wrong
 * type throws InvalidRecord and no plan results; only the price type and bonus days are read
 * leniently.
 */
#include "plan_model.h"

#include "json_fields.h"

PlanModel PlanModel::fromJson(const nlohmann::ordered_json& json)
{
    const JsonFields in(json, "PlanModel");
    PlanModel plan;
    plan.id = in.strictInt("id", 0);
    in.text("title", QString()); // type-checked only
    plan.type = in.optionalText("type");
    plan.duration = in.strictInt("duration", 1);
    plan.price = in.text("price", QStringLiteral("0.00"));
    plan.discountPrice = in.text("discount_price", QStringLiteral("0.00"));
    // Both 30 and "30" are accepted; "abc" falls back to 30.
    plan.priceType = in.lenientInt("price_type", 30);
    plan.bonusDays = in.lenientInt("bonus_days", 0);
    plan.productId = in.optionalText("product_id");
    in.optionalText("description"); // type-checked only
    plan.device = in.strictInt("device", 1);
    plan.status = in.strictInt("status", 1);
    in.optionalText("created_at"); // type-checked only
    in.optionalText("updated_at"); // type-checked only
    return plan;
}

QString PlanModel::displayLabel() const
{
    // Names one period only: duration 3 with priceType 30 still reads "30天会员".
    return QString::number(priceType) + QStringLiteral("天会员");
}

std::optional<QString> PlanModel::bonusLabel() const
{
    // A negative bonus gets no label either.
    if (bonusDays <= 0)
        return std::nullopt;
    return QStringLiteral("额外赠送") + QString::number(bonusDays) + QStringLiteral("天");
}
