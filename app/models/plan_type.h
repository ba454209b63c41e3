#pragma once

#include <QString>

#include <optional>

// The two paid plan types and the labels the screens give a plan type.
class PlanType {
public:
    static constexpr auto gold = "gold";
    static constexpr auto premium = "premium";

    // Profile page: gold, premium, or a free account for anything else.
    static QString profileLabel(const std::optional<QString>& type, bool chinese);
    // Subscription screen: it labels only the two paid types, so anything
    // that is not gold reads as premium there.
    static QString subscriptionLabel(const std::optional<QString>& type, bool chinese);
};
