// Feeds arbitrary configurations to the injection of the backend's direct
// rule. Whatever the text, injection returns, and YAML stays YAML. Where the
// top-level `rules` is a block list under a plain "rules:" line, the rule
// comes first in it, the list after it unchanged, and no other top-level key
// comes or goes.

#include "controllers/api_direct_rules.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>

namespace {

std::optional<YAML::Node> load(const std::string& text)
{
    try {
        return YAML::Load(text);
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

// The value of the first top-level key "rules" when it is a block list whose
// key is written "rules:" alone on its line.
std::optional<YAML::Node> topLevelRules(const YAML::Node& document, const std::string& text)
{
    if (!document.IsMap() || document.Style() != YAML::EmitterStyle::Block)
        return std::nullopt;
    for (const auto& entry : document) {
        if (!entry.first.IsScalar() || entry.first.Scalar() != "rules")
            continue;
        if (!entry.second.IsSequence() || entry.second.Style() != YAML::EmitterStyle::Block)
            return std::nullopt;
        const QStringList lines = QString::fromStdString(text).split(QLatin1Char('\n'));
        const int line = entry.first.Mark().line;
        if (line < 0 || line >= lines.size() || lines[line].trimmed() != QLatin1String("rules:"))
            return std::nullopt;
        return entry.second;
    }
    return std::nullopt;
}

// A lone "\r" ends a line for YAML only; such texts are left as they are.
bool hasLoneCarriageReturn(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            return true;
    return false;
}

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text)
        if ((c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n') &&
             c != QLatin1Char('\r')) ||
            c.unicode() == 0x7F)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool ipv4 = data[0] & 1;
    const QString url = ipv4 ? QStringLiteral("http://203.0.113.5:8787")
                             : QStringLiteral("https://api.example.test");
    const std::string rule =
        ipv4 ? "IP-CIDR,203.0.113.5/32,DIRECT,no-resolve" : "DOMAIN,api.example.test,DIRECT";
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1),
                                           static_cast<qsizetype>(size - 1));
    const QString injected = ApiDirectRules::injectApiDirectRules(text, url);

    // Only YAML is judged. YAML allows no control characters but tab and line
    // ends; yaml-cpp reads some of them anyway (NUL as UTF-16, "-\x04" as a
    // list item), where the core would refuse the text.
    if (hasControlCharacter(text))
        return 0;
    const std::string was = text.toStdString();
    const std::string is = injected.toStdString();
    const std::optional<YAML::Node> document = load(was);
    if (!document)
        return 0;
    const std::optional<YAML::Node> result = load(is);
    if (!result)
        std::abort();
    const std::optional<YAML::Node> before = topLevelRules(*document, was);
    if (!before || hasLoneCarriageReturn(was))
        return 0;
    const std::optional<YAML::Node> after = topLevelRules(*result, is);
    if (!after || after->size() != before->size() + 1 || !(*after)[0].IsScalar() ||
        (*after)[0].Scalar() != rule || result->size() != document->size())
        std::abort();
    for (std::size_t i = 0; i < before->size(); ++i) {
        const YAML::Node old = (*before)[i];
        const YAML::Node now = (*after)[i + 1];
        if (old.Type() != now.Type() || (old.IsScalar() && old.Scalar() != now.Scalar()))
            std::abort();
    }
    return 0;
}
