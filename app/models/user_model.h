#pragma once

#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The signed-in account as the backend describes it. A value: built whole by
// fromJson and replaced whole. The client is signed in exactly when `email`
// holds a value. Views see the account's description; an absent text reads
// as empty there.
struct UserModel {
    Q_GADGET
    Q_PROPERTY(bool signedIn READ isSignedIn)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name READ nameText)
    Q_PROPERTY(QString email READ emailText)
    Q_PROPERTY(QString phone READ phoneText)
    Q_PROPERTY(QString image READ imageText)
    // "gold", "premium", or empty for a free account.
    Q_PROPERTY(QString planType READ planTypeText)
    Q_PROPERTY(QString expireDate MEMBER expireDate)
    // Bytes used and seconds connected, as the backend counts them.
    Q_PROPERTY(qint64 dataUse MEMBER dataUse)
    Q_PROPERTY(qint64 timeDuration MEMBER timeDuration)

public:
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
    QString nameText() const { return name.value_or(QString()); }
    QString emailText() const { return email.value_or(QString()); }
    QString phoneText() const { return phone.value_or(QString()); }
    QString imageText() const { return image.value_or(QString()); }
    QString planTypeText() const { return planType.value_or(QString()); }

    bool operator==(const UserModel&) const = default;
};
