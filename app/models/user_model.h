#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The signed-in account as the backend describes it. A value: built whole by
// fromJson and replaced whole. The client is signed in exactly when `email`
// holds a value.
struct UserModel {
    QString id = QStringLiteral("null");
    std::optional<QString> name;
    std::optional<QString> email;
    std::optional<QString> phone;
    std::optional<QString> image;
    qint64 dataUse = 0;
    qint64 timeDuration = 0;
    qint64 bandwidth = 10;
    qint64 status = 1;
    qint64 refferCode = 0;
    qint64 subscription = 0;
    qint64 lastSubscriptionId = 0;
    std::optional<QString> planType; // "gold", "premium"; anything else is free
    QString expireDate;              // as the server formats it
    std::optional<QString> subscriptionCreated;
    std::optional<QString> title;
    std::optional<QString> discountPrice;
    std::optional<QString> userCreated;
    std::optional<bool> isSubscribed;
    std::optional<QString> orderId;
    std::optional<QString> paymentId;
    std::optional<QString> paymentMethod;

    // Throws InvalidRecord.
    static UserModel fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    bool isSignedIn() const { return email.has_value(); }

    bool operator==(const UserModel&) const = default;
};
