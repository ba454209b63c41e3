#pragma once

#include <QString>

#include <nlohmann/json.hpp>

// The service settings from the backend ("setting-data"). The client stores
// the record and reads none of it back. The member read from "linkedin" is
// written as "linked_in", as the backend's own clients expect.
struct SettingsModel {
    QString name;
    QString url;
    QString phone1;
    QString share;
    QString email1;
    QString facebook;
    QString instagram;
    QString twitter;
    QString whatsapp;
    QString linkedIn;
    QString logo;
    QString telegram;
    QString privacyPolicy;  // default: backend base URL + "/privacy-policy"
    QString termsCondition; // default: backend base URL + "/terms-and-condition"
    QString admobId;
    QString androidRewardId;
    QString appleRewardId;
    QString androidOpenUnitId;
    QString iosOpenUnitId;
    QString androidNativeUnitId;
    QString iosNativeUnitId;
    QString androidInterstitialUnitId;
    QString iosInterstitialUnitId;
    QString androidBannerUnitId;
    QString iosBannerUnitId;
    QString androidRevenuecatUnitId;
    QString iosRevenuecatUnitId;
    QString officialWebsite;
    qint64 notificationTime = 0;
    QString createdAt;
    QString updatedAt;

    // Throws InvalidRecord. `backendUrl` gives the two link defaults.
    static SettingsModel fromJson(const nlohmann::ordered_json& json, const QString& backendUrl);
    // Same, with the backend URL setting of this build.
    static SettingsModel fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const SettingsModel&) const = default;
};
