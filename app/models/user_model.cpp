/*
 * Converts an account between the backend's JSON and the value the client holds. Reading fills a
 * fresh object through one JsonFields wrapper and returns it only at the end, so an exception
 * leaves no half-read account behind. Writing uses the same keys, so a new member needs a line in
 * both directions.
 */
#include "user_model.h"

#include "json_fields.h"

UserModel UserModel::fromJson(const nlohmann::ordered_json& json)
{
    const JsonFields in(json, "UserModel");
    UserModel user;
    // A missing id becomes the text "null", which is also the member's initial value, and toJson
    // writes it back as that text.
    user.id = in.textForm("id").value_or(QStringLiteral("null"));
    user.name = in.optionalText("name");
    user.email = in.optionalText("email");
    user.phone = in.optionalText("phone");
    user.image = in.optionalText("image");
    user.dataUse = in.lenientInt("data_use", 0);
    user.timeDuration = in.lenientInt("time_duration", 0);
    // The fallbacks here repeat the struct's initial values, such as 10 for the bandwidth and 1
    // for the status. Change both places together.
    user.bandwidth = in.lenientInt("bandwidth", 10);
    user.status = in.lenientInt("status", 1);
    user.refferCode = in.lenientInt("reffer_code", 0);
    user.subscription = in.lenientInt("subscription", 0);
    user.lastSubscriptionId = in.lenientInt("last_subscription_id", 0);
    user.planType = in.optionalText("plan_type");
    user.expireDate = in.text("expireDate", QString());
    user.subscriptionCreated = in.optionalText("subscription_created");
    user.title = in.optionalText("title");
    user.discountPrice = in.textForm("discount_price");
    user.userCreated = in.optionalText("user_created");
    user.isSubscribed = in.optionalBool("isSubscribed");
    user.orderId = in.optionalText("order_id");
    user.paymentId = in.optionalText("payment_id");
    user.paymentMethod = in.optionalText("payment_method");
    return user;
}

nlohmann::ordered_json UserModel::toJson() const
{
    using J = JsonFields;
    nlohmann::ordered_json json;
    json["id"] = J::toJson(id);
    json["name"] = J::toJson(name);
    json["email"] = J::toJson(email);
    json["phone"] = J::toJson(phone);
    json["image"] = J::toJson(image);
    json["data_use"] = dataUse;
    json["time_duration"] = timeDuration;
    json["bandwidth"] = bandwidth;
    json["reffer_code"] = refferCode;
    json["status"] = status;
    json["subscription"] = subscription;
    json["last_subscription_id"] = lastSubscriptionId;
    json["plan_type"] = J::toJson(planType);
    json["expireDate"] = J::toJson(expireDate);
    json["subscription_created"] = J::toJson(subscriptionCreated);
    json["title"] = J::toJson(title);
    json["discount_price"] = J::toJson(discountPrice);
    json["user_created"] = J::toJson(userCreated);
    // Keeps three states apart: true, false, and null for no value. The explicit JSON wrapper is
    // needed because a bool and nullptr have no common type for the two branches.
    json["isSubscribed"] = isSubscribed ? nlohmann::ordered_json(*isSubscribed) : nullptr;
    json["order_id"] = J::toJson(orderId);
    json["payment_id"] = J::toJson(paymentId);
    json["payment_method"] = J::toJson(paymentMethod);
    return json;
}
