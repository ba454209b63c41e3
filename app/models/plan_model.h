#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// One purchasable plan from the plan list. Plans are shown and bought, never
// stored.
struct PlanModel {
    qint64 id = 0;
    std::optional<QString> type; // "gold" or "premium"; plans without one are not offered
    qint64 duration = 1;         // periods bought
    QString price = QStringLiteral("0.00");
    QString discountPrice = QStringLiteral("0.00"); // what is charged
    qint64 priceType = 30;                          // days in one period
    qint64 bonusDays = 0;
    std::optional<QString> productId;
    qint64 device = 1;
    qint64 status = 1; // only 1 is offered

    // Throws InvalidRecord.
    static PlanModel fromJson(const nlohmann::ordered_json& json);

    // "30天会员"
    QString displayLabel() const;
    // "额外赠送7天", none without bonus days.
    std::optional<QString> bonusLabel() const;
    // Days a purchase adds: every period plus the bonus; none when the
    // backend's numbers do not fit (such a plan is not offered).
    std::optional<qint64> totalDays() const
    {
        qint64 periods = 0;
        qint64 days = 0;
        if (__builtin_mul_overflow(duration, priceType, &periods) ||
            __builtin_add_overflow(periods, bonusDays, &days))
            return std::nullopt;
        return days;
    }

    bool operator==(const PlanModel&) const = default;
};
