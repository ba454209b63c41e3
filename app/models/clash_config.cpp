#include "clash_config.h"

#include <QRegularExpression>

#include <cmath>

namespace {

using Json = nlohmann::ordered_json;

// A plain (unquoted) scalar typed by the YAML 1.2 core schema.
Json typedScalar(const std::string& text)
{
    static const QRegularExpression decimal(QStringLiteral("^[-+]?[0-9]+$"));
    static const QRegularExpression octal(QStringLiteral("^0o[0-7]+$"));
    static const QRegularExpression hex(QStringLiteral("^0x[0-9a-fA-F]+$"));
    static const QRegularExpression real(
        QStringLiteral("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$"));
    const QString t = QString::fromStdString(text);
    if (t.isEmpty() || t == QLatin1String("~") || t == QLatin1String("null") ||
        t == QLatin1String("Null") || t == QLatin1String("NULL"))
        return nullptr;
    if (t == QLatin1String("true") || t == QLatin1String("True") || t == QLatin1String("TRUE"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("False") || t == QLatin1String("FALSE"))
        return false;
    bool ok = false;
    if (decimal.match(t).hasMatch()) {
        const qint64 v = t.toLongLong(&ok);
        if (ok)
            return v;
    } else if (octal.match(t).hasMatch()) {
        const qint64 v = t.mid(2).toLongLong(&ok, 8);
        if (ok)
            return v;
    } else if (hex.match(t).hasMatch()) {
        const qint64 v = t.mid(2).toLongLong(&ok, 16);
        if (ok)
            return v;
    }
    if (real.match(t).hasMatch()) {
        const double v = t.toDouble(&ok);
        if (ok)
            return v;
    }
    const QString lower = t.toLower();
    if (lower == QLatin1String(".inf") || lower == QLatin1String("+.inf"))
        return INFINITY;
    if (lower == QLatin1String("-.inf"))
        return -INFINITY;
    if (lower == QLatin1String(".nan"))
        return NAN;
    return text;
}

QString keyText(const Json& key)
{
    if (key.is_string())
        return QString::fromStdString(key.get<std::string>());
    return QString::fromStdString(key.dump());
}

} // namespace

Json ClashConfig::_toPlainMap(const YAML::Node& node)
{
    switch (node.Type()) {
    case YAML::NodeType::Map: {
        Json map = Json::object();
        for (const auto& entry : node)
            map[keyText(_toPlainMap(entry.first)).toStdString()] = _toPlainMap(entry.second);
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
