/*
 * Reads a node record from JSON and writes it back under the same keys. Text members go through
 * JsonFields with an empty or "null" fallback, while the two flags are worked out here by
 * comparing the raw members.
 */
#include "vpn.h"

#include "json_fields.h"

Vpn Vpn::fromJson(const nlohmann::ordered_json& json)
{
    const JsonFields in(json, "Vpn");
    Vpn vpn;
    vpn.id = in.textForm("id").value_or(QStringLiteral("null"));
    vpn.serverIp = in.textForm("server_ip").value_or(QStringLiteral("null"));
    vpn.serverType = in.text("server_type", QString());
    vpn.countryNames = in.text("country_names", QString());
    vpn.countryCode = in.text("country_code", QString());
    // The flags are compared by value, so an unexpected type gives false and no exception. A
    // status of 1 or 1.0 is true; 2, "1" and a JSON true are false. "Premium" must match in case
    // as well.
    const auto status = json.find("status");
    vpn.status = status != json.end() && status->is_number() && *status == 1;
    const auto provideTo = json.find("provide_to");
    vpn.provideTo = provideTo != json.end() && *provideTo == "Premium";
    vpn.city = in.text("city", QString());
    vpn.serverAddress = in.text("server_address", QString());
    vpn.username = in.text("username", QString());
    vpn.password = in.text("password", QString());
    vpn.remoteId = in.text("remote_id", QString());
    vpn.localId = in.text("local_id", QString());
    vpn.secretKey = in.optionalText("secret_key");
    vpn.ping = in.strictInt("ping", -1);
    return vpn;
}

// The result includes the username, password and secret key, so whoever stores or prints it
// handles credentials.
nlohmann::ordered_json Vpn::toJson() const
{
    using J = JsonFields;
    nlohmann::ordered_json json;
    json["id"] = J::toJson(id);
    json["server_ip"] = J::toJson(serverIp);
    json["server_type"] = J::toJson(serverType);
    json["country_names"] = J::toJson(countryNames);
    json["country_code"] = J::toJson(countryCode);
    json["status"] = status;
    json["provide_to"] = provideTo;
    json["city"] = J::toJson(city);
    json["server_address"] = J::toJson(serverAddress);
    json["username"] = J::toJson(username);
    json["password"] = J::toJson(password);
    json["remote_id"] = J::toJson(remoteId);
    json["local_id"] = J::toJson(localId);
    json["secret_key"] = J::toJson(secretKey);
    json["ping"] = ping;
    return json;
}
