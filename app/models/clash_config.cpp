#include "clash_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

using Json = nlohmann::ordered_json;

bool isDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<qint64> integerOf(std::string_view digits, int base)
{
    qint64 value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// A plain (unquoted) scalar typed by the YAML 1.2 core schema. Written out by
// hand: configurations hold thousands of scalars.
Json typedScalar(const std::string& text)
{
    const std::string_view t = text;
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL")
        return nullptr;
    if (t == "true" || t == "True" || t == "TRUE")
        return true;
    if (t == "false" || t == "False" || t == "FALSE")
        return false;
    const char first = t.front();
    const bool numeric =
        (first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.';
    if (!numeric)
        return text;

    const bool signed_ = first == '-' || first == '+';
    if (isDigits(signed_ ? t.substr(1) : t))
        if (const auto v = integerOf(first == '+' ? t.substr(1) : t, 10))
            return *v;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
        const std::string_view digits = t.substr(2);
        const bool valid = std::all_of(digits.begin(), digits.end(), [&](char c) {
            return t[1] == 'o' ? (c >= '0' && c <= '7')
                               : std::isxdigit(static_cast<unsigned char>(c));
        });
        if (valid)
            if (const auto v = integerOf(digits, t[1] == 'o' ? 8 : 16))
                return *v;
    }
    std::string lower(t);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == ".inf" || lower == "+.inf")
        return INFINITY;
    if (lower == "-.inf")
        return -INFINITY;
    if (lower == ".nan")
        return NAN;
    // [-+]? ( .digits | digits[.digits*] ) ([eE][-+]?digits)?
    std::size_t i = (first == '-' || first == '+') ? 1 : 0;
    std::size_t mantissa = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        ++i;
        ++mantissa;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
            ++i;
            ++mantissa;
        }
    }
    if (mantissa == 0)
        return text;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        const std::size_t exponentStart = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
            ++i;
        if (i == exponentStart)
            return text;
    }
    if (i != t.size())
        return text;
    return std::strtod(text.c_str(), nullptr);
}

QString keyText(const Json& key)
{
    if (key.is_string())
        return QString::fromStdString(key.get<std::string>());
    return QString::fromStdString(key.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

Json ClashConfig::_toPlainMap(const YAML::Node& node)
{
    switch (node.Type()) {
    case YAML::NodeType::Map: {
        Json map = Json::object();
        for (const auto& entry : node) {
            // A scalar key's text is its text form; other keys are converted.
            std::string key = entry.first.IsScalar()
                                  ? entry.first.Scalar()
                                  : keyText(_toPlainMap(entry.first)).toStdString();
            map[std::move(key)] = _toPlainMap(entry.second);
        }
        return map;
    }
    case YAML::NodeType::Sequence: {
        Json list = Json::array();
        for (const auto& element : node)
            list.push_back(_toPlainMap(element));
        return list;
    }
    case YAML::NodeType::Scalar:
        // Quoted scalars are text whatever they hold.
        return node.Tag() == "!" ? Json(node.Scalar()) : typedScalar(node.Scalar());
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
        return nullptr;
    }
    return nullptr;
}

ClashConfig ClashConfig::fromYaml(const YAML::Node& document)
{
    const Json root = _toPlainMap(document);
    if (!root.is_object())
        throw TypeError("the configuration is not a map");
    const auto member = [&root](const char* key) -> const Json* {
        const auto it = root.find(key);
        return it == root.end() || it->is_null() ? nullptr : &*it;
    };
    const auto requireKind = [&](const char* key, bool list) {
        const Json* value = member(key);
        if (value && (list ? !value->is_array() : !value->is_object()))
            throw TypeError(std::string("\"") + key + "\" must be a " + (list ? "list" : "map"));
        return value;
    };

    ClashConfig config;
    const Json* proxies = requireKind("proxies", true);
    const Json* dns = requireKind("dns", false);
    requireKind("rules", true);
    const Json* groups = requireKind("proxy-groups", true);

    if (proxies)
        for (const Json& entry : *proxies)
            config.proxies.push_back(std::make_shared<ClashProxy>(ClashProxy::fromPlain(entry)));
    if (dns)
        config.dns = *dns;
    if (groups) {
        for (const Json& group : *groups) {
            if (!group.is_object())
                continue;
            const auto type = group.find("type");
            if (type == group.end() || keyText(*type) != QLatin1String("select"))
                continue;
            const auto name = group.find("name");
            config.selectGroup = name == group.end() || name->is_null()
                                     ? QString::fromLatin1(defaultSelectGroup)
                                     : keyText(*name);
            break;
        }
    }
    return config;
}

ClashConfig ClashConfig::fromYamlText(const QString& text)
{
    return fromYaml(YAML::Load(text.toStdString()));
}

std::vector<std::shared_ptr<ClashProxy>> ClashConfig::validNodes() const
{
    std::vector<std::shared_ptr<ClashProxy>> nodes;
    for (const auto& node : proxies)
        if (!node->isDummy())
            nodes.push_back(node);
    return nodes;
}
