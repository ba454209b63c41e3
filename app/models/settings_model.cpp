/*
 * Converts the app settings between JSON and SettingsModel by way of two tables that tie JSON keys
 * to text fields. fromJson and toJson loop over the same tables, so a row added there is both read
 * and written. The integer notification_time fits no table and is handled by itself in each
 * direction.
 */
#include "settings_model.h"

#include "helpers/config.h"
#include "json_fields.h"

#include <array>
#include <span>

namespace {

// The members in the order toJson writes them; notification_time, the one
// integer, sits between official_website and created_at.
struct TextMember {
    // The two keys differ in one row: LinkedIn is read from "linkedin" and written as "linked_in".
    const char* readKey;
    const char* writeKey;
    // A pointer to member, applied to whichever settings object is being read or written; it can
    // only name QString fields.
    QString SettingsModel::*field;
};

using S = SettingsModel;
// Row order is output order, because ordered_json keeps members as they were inserted. Moving a
// row moves the member in the written JSON.
constexpr std::array leadingMembers{
    TextMember{"name", "name", &S::name},
    TextMember{"url", "url", &S::url},
    TextMember{"share", "share", &S::share},
    TextMember{"phone1", "phone1", &S::phone1},
    TextMember{"email1", "email1", &S::email1},
    TextMember{"facebook", "facebook", &S::facebook},
    TextMember{"instagram", "instagram", &S::instagram},
    TextMember{"twitter", "twitter", &S::twitter},
    TextMember{"whatsapp", "whatsapp", &S::whatsapp},
    TextMember{"linkedin", "linked_in", &S::linkedIn},
    TextMember{"logo", "logo", &S::logo},
    TextMember{"telegram", "telegram", &S::telegram},
    TextMember{"terms_condition", "terms_condition", &S::termsCondition},
    TextMember{"privacy_policy", "privacy_policy", &S::privacyPolicy},
    TextMember{"admob_id", "admob_id", &S::admobId},
    TextMember{"android_reward_id", "android_reward_id", &S::androidRewardId},
    TextMember{"apple_reward_id", "apple_reward_id", &S::appleRewardId},
    TextMember{"android_open_unit_id", "android_open_unit_id", &S::androidOpenUnitId},
    TextMember{"ios_open_unit_id", "ios_open_unit_id", &S::iosOpenUnitId},
    TextMember{"android_native_unit_id", "android_native_unit_id", &S::androidNativeUnitId},
    TextMember{"ios_native_unit_id", "ios_native_unit_id", &S::iosNativeUnitId},
    TextMember{"android_interstitial_unit_id", "android_interstitial_unit_id",
               &S::androidInterstitialUnitId},
    TextMember{"ios_interstitial_unit_id", "ios_interstitial_unit_id", &S::iosInterstitialUnitId},
    TextMember{"android_banner_unit_id", "android_banner_unit_id", &S::androidBannerUnitId},
    TextMember{"ios_banner_unit_id", "ios_banner_unit_id", &S::iosBannerUnitId},
    TextMember{"android_revenuecat_unit_id", "android_revenuecat_unit_id",
               &S::androidRevenuecatUnitId},
    TextMember{"ios_revenuecat_unit_id", "ios_revenuecat_unit_id", &S::iosRevenuecatUnitId},
    TextMember{"official_website", "official_website", &S::officialWebsite},
};
constexpr std::array trailingMembers{
    TextMember{"created_at", "created_at", &S::createdAt},
    TextMember{"updated_at", "updated_at", &S::updatedAt},
};

} // namespace

SettingsModel SettingsModel::fromJson(const nlohmann::ordered_json& json, const QString& backendUrl)
{
    const JsonFields in(json, "SettingsModel");
    SettingsModel settings;
    settings.privacyPolicy = backendUrl + QStringLiteral("/privacy-policy");
    settings.termsCondition = backendUrl + QStringLiteral("/terms-and-condition");
    // Takes a span because the two arrays differ in length and are therefore different types.
    const auto read = [&](std::span<const TextMember> members) {
        // An absent or null member leaves the field as it was; an empty string is a value and
        // replaces even the preset links. A member that is not a string throws InvalidRecord.
        for (const TextMember& m : members)
            settings.*m.field = in.text(m.readKey, settings.*m.field);
    };
    read(leadingMembers);
    read(trailingMembers);
    // Strict as well: absent or null gives 0, but the text "5" is invalid.
    settings.notificationTime = in.strictInt("notification_time", 0);
    return settings;
}

SettingsModel SettingsModel::fromJson(const nlohmann::ordered_json& json)
{
    return fromJson(json, Config::backendUrl());
}

nlohmann::ordered_json SettingsModel::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const TextMember& m : leadingMembers)
        json[m.writeKey] = JsonFields::toJson(this->*m.field);
    // Has to stay between the two loops to keep its place in the output.
    json["notification_time"] = notificationTime;
    for (const TextMember& m : trailingMembers)
        json[m.writeKey] = JsonFields::toJson(this->*m.field);
    return json;
}
