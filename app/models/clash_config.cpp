/*
 * Turns a parsed YAML document into the parts of a configuration used here: the proxies, the DNS
 * section as JSON and the name of the first select group. Aliases can make a small document expand
 * enormously or contain itself, so YamlGraphGuard counts visits and tracks the current path before
 * the recursive conversion runs. Plain scalars are typed by their spelling, while quoted ones stay
 * text. A limit or kind that is broken ends the reading with an exception.
 */
#include "clash_config.h"

#include <QLocale>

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

// Succeeds only when the whole text is used and fits in 64 bits, so callers can fall back to
// another reading.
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

    // from_chars accepts a minus but no plus, so the plus is dropped. Leading zeros stay decimal:
    // "010" is 10. An integer too big for 64 bits, such as 9223372036854775808, falls through and
    // becomes a double.
    const bool signed_ = first == '-' || first == '+';
    if (isDigits(signed_ ? t.substr(1) : t))
        if (const auto v = integerOf(first == '+' ? t.substr(1) : t, 10))
            return *v;
    // "0x1F" gives 31 and "0o17" gives 15. Digits that overflow reach the scan below, which stops
    // at the letter and keeps the text.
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
    // Counts digits on both sides of the point, so ".5" and "5." are numbers while "-" and "."
    // stay text.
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
        // An exponent needs a digit: "1e" stays text.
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
    // The replace handler substitutes invalid UTF-8, where dump() would otherwise throw.
    return QString::fromStdString(key.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A plain scalar that the core schema may read as something other than text.
bool mayBeTyped(std::string_view t)
{
    // A cheap test that must say yes to whatever typedScalar() could turn into a non-string. A new
    // typed spelling there has to be added here too, or _textOf() and isNull() will treat it as
    // plain text.
    if (t.empty())
        return true;
    const char first = t.front();
    if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.')
        return true;
    for (const std::string_view word :
         {"~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"})
        if (t == word)
            return true;
    return false;
}

bool isQuoted(const YAML::Node& scalar)
{
    // yaml-cpp tags quoted scalars "!" and untagged plain ones "?".
    return scalar.Tag() == "!";
}

// The conversion itself, for a graph already checked.
Json plainOf(const YAML::Node& node)
{
    switch (node.Type()) {
    case YAML::NodeType::Map: {
        Json map = Json::object();
        for (const auto& entry : node) {
            // A scalar key's text is its text form; other keys are converted.
            std::string key = entry.first.IsScalar() ? entry.first.Scalar()
                                                     : keyText(plainOf(entry.first)).toStdString();
            // A repeated key overwrites the earlier value but keeps its first position in the
            // ordered map.
            map[std::move(key)] = plainOf(entry.second);
        }
        return map;
    }
    case YAML::NodeType::Sequence: {
        Json list = Json::array();
        for (const auto& element : node)
            list.push_back(plainOf(element));
        return list;
    }
    case YAML::NodeType::Scalar:
        // Quoted scalars are text whatever they hold.
        return isQuoted(node) ? Json(node.Scalar()) : typedScalar(node.Scalar());
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
        return nullptr;
    }
    return nullptr;
}

std::optional<QString> textOfPlain(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.is_number_float()) {
        // As the configuration's own language writes a real number: 1.0, 1.5.
        const double d = value.get<double>();
        QString text = QString::number(d, 'g', QLocale::FloatingPointShortest);
        // The shortest form of 1.0 is "1", which would look like an integer, so ".0" is added.
        // Forms with an exponent are left alone, as are infinities and NaN.
        if (std::isfinite(d) && !text.contains(QLatin1Char('.')) &&
            !text.contains(QLatin1Char('e')))
            text += QStringLiteral(".0");
        return text;
    }
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// True for a missing node, an empty one and a plain null word; a quoted "null" is text. The cheap
// test runs first to spare most strings the full typing.
bool isNull(const YAML::Node& node)
{
    if (node.IsScalar())
        return !isQuoted(node) && mayBeTyped(node.Scalar()) && typedScalar(node.Scalar()).is_null();
    return !node.IsMap() && !node.IsSequence();
}

} // namespace

void YamlGraphGuard::count()
{
    // Counts visits, not distinct nodes: a list of 10 scalars reached through 10 aliases adds 10 *
    // 11 = 110. That bounds the size after expansion, which the size of the text does not.
    if (++_visited > ClashConfig::maxExpandedNodes)
        throw ClashConfig::LimitError("the configuration expands into more than " +
                                      std::to_string(ClashConfig::maxExpandedNodes) + " nodes");
}

void YamlGraphGuard::enter(const YAML::Node& node)
{
    if (static_cast<int>(_path.size()) >= ClashConfig::maxDepth)
        throw ClashConfig::LimitError("the configuration nests deeper than " +
                                      std::to_string(ClashConfig::maxDepth) + " levels");
    // The path holds just the ancestors, so two siblings may share a node through an alias, while
    // a node found inside itself is refused.
    for (const YAML::Node& ancestor : _path)
        if (ancestor.is(node))
            throw ClashConfig::LimitError("the configuration contains itself through an alias");
    _path.push_back(node);
}

void YamlGraphGuard::leave()
{
    _path.pop_back();
}

void YamlGraphGuard::walk(const YAML::Node& node)
{
    count();
    const bool map = node.IsMap();
    if (!map && !node.IsSequence())
        return;
    // Throws before descending, which keeps this recursion finite. Each enter() needs its leave(),
    // or later siblings would seem nested deeper than they are.
    enter(node);
    for (const auto& entry : node) {
        if (map) {
            walk(entry.first);
            walk(entry.second);
        } else {
            walk(entry);
        }
    }
    leave();
}

Json ClashConfig::_toPlainMap(const YAML::Node& node)
{
    // Has to come first, because plainOf() recurses without any limit of its own.
    YamlGraphGuard().walk(node);
    return plainOf(node);
}

std::optional<QString> ClashConfig::_textOf(const YAML::Node& node)
{
    // Certain text is returned as it is, without a walk. Other scalars are typed and written back,
    // so a plain 1.50 comes out as "1.5" and 007 as "7".
    if (node.IsScalar() && (isQuoted(node) || !mayBeTyped(node.Scalar())))
        return QString::fromStdString(node.Scalar());
    if (!node.IsDefined())
        return std::nullopt;
    return textOfPlain(_toPlainMap(node));
}

ClashConfig ClashConfig::fromYaml(const YAML::Node& document)
{
    if (!document.IsMap())
        throw TypeError("the configuration is not a map");

    // Only the sections read here are converted; the last of a repeated key
    // wins. A map or list key never reads as a section name.
    YAML::Node proxies, dns, rules, groups;
    for (const auto& entry : document) {
        if (!entry.first.IsScalar())
            continue;
        const std::string& key = entry.first.Scalar();
        // reset() rebinds the local handle. Assigning to it a second time, for a repeated key,
        // would change the document's own node.
        if (key == "proxies")
            proxies.reset(entry.second);
        else if (key == "dns")
            dns.reset(entry.second);
        else if (key == "rules")
            rules.reset(entry.second);
        else if (key == "proxy-groups")
            groups.reset(entry.second);
    }

    // The whole graph is checked, most of it here and the nodes while they
    // are read: they are most of a configuration, and one walk is cheaper.
    YamlGraphGuard guard;
    // Puts the document on the path so that an alias back to it is noticed; the guard is local, so
    // no leave() follows.
    guard.enter(document);
    for (const auto& entry : document) {
        guard.walk(entry.first);
        // Only the section that will be read is left for later. An earlier, overridden "proxies"
        // is a different node and is walked in full.
        if (entry.first.IsScalar() && entry.first.Scalar() == "proxies" && entry.second.is(proxies))
            guard.count();
        else
            guard.walk(entry.second);
    }

    // Returns false for an absent or null section, true for one of the right kind, and throws for
    // another kind.
    const auto requireKind = [](const YAML::Node& value, const char* key, bool list) {
        if (isNull(value))
            return false;
        if (list ? !value.IsSequence() : !value.IsMap())
            throw TypeError(std::string("\"") + key + "\" must be a " + (list ? "list" : "map"));
        return true;
    };

    ClashConfig config;
    if (requireKind(proxies, "proxies", true)) {
        // Entered again so that depth and cycle checks made while reading the entries count the
        // list as an ancestor.
        guard.enter(proxies);
        config.proxies.reserve(proxies.size());
        for (const auto& entry : proxies)
            config.proxies.push_back(
                std::make_shared<ClashProxy>(ClashProxy::fromYaml(entry, guard)));
        guard.leave();
    }
    // No new walk is needed, since the loop above has already checked this section with the guard.
    if (requireKind(dns, "dns", false))
        config.dns = plainOf(dns);
    // Checked for its kind only; the result is not used.
    requireKind(rules, "rules", true);
    if (requireKind(groups, "proxy-groups", true)) {
        for (const auto& group : groups) {
            if (!group.IsMap())
                continue;
            YAML::Node type, name;
            for (const auto& field : group) {
                if (!field.first.IsScalar())
                    continue;
                if (field.first.Scalar() == "type")
                    type.reset(field.second);
                else if (field.first.Scalar() == "name")
                    name.reset(field.second);
            }
            // A group without a type converts to null, reads as "null" and is skipped. The first
            // match ends the loop.
            if (keyText(plainOf(type)) != QLatin1String("select"))
                continue;
            config.selectGroup =
                isNull(name) ? QString::fromLatin1(defaultSelectGroup) : keyText(plainOf(name));
            break;
        }
    }
    return config;
}

ClashConfig ClashConfig::fromYamlText(const QString& text)
{
    const std::string utf8 = text.toStdString();
    // Measured in UTF-8 bytes, not characters, and before parsing, so an oversized text never
    // reaches the YAML parser.
    if (utf8.size() > static_cast<size_t>(maxTextBytes))
        throw LimitError("the configuration is larger than " + std::to_string(maxTextBytes) +
                         " bytes");
    return fromYaml(YAML::Load(utf8));
}

std::vector<std::shared_ptr<ClashProxy>> ClashConfig::validNodes() const
{
    // The result shares its nodes with this configuration, in the same order, so a change to one
    // shows in both.
    std::vector<std::shared_ptr<ClashProxy>> nodes;
    for (const auto& node : proxies)
        if (!node->isDummy())
            nodes.push_back(node);
    return nodes;
}
