// Feeds arbitrary configurations to the injection of the backend's direct
// rule. Whatever the text, injection returns; and where the text is YAML
// whose top-level `rules` is a block list right under the first "rules:"
// line, the result is YAML too, with the rule first and the list after it
// unchanged.

#include "controllers/api_direct_rules.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>

namespace {

std::optional<YAML::Node> topLevelRules(const std::string& text)
{
    try {
        const YAML::Node document = YAML::Load(text);
        if (!document.IsMap() || !document["rules"] || !document["rules"].IsSequence() ||
            document["rules"].Style() != YAML::EmitterStyle::Block)
            return std::nullopt;
        return document["rules"];
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

// The rules list starts right under the first "rules:" line (blank and
// comment lines between), so that line is its key.
bool listFollowsFirstRulesLine(const QString& text, const YAML::Node& rules)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    qsizetype at = 0;
    while (at < lines.size() && lines[at].trimmed() != QLatin1String("rules:"))
        ++at;
    const qsizetype first = rules.Mark().line;
    if (at >= lines.size() || first <= at || first >= lines.size())
        return false;
    for (qsizetype i = at + 1; i < first; ++i)
        if (!lines[i].trimmed().isEmpty() && !lines[i].trimmed().startsWith(QLatin1Char('#')))
            return false;
    return true;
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

    const std::optional<YAML::Node> before = topLevelRules(text.toStdString());
    if (!before || !listFollowsFirstRulesLine(text, *before))
        return 0;
    const std::optional<YAML::Node> after = topLevelRules(injected.toStdString());
    if (!after || after->size() != before->size() + 1 || !(*after)[0].IsScalar() ||
        (*after)[0].Scalar() != rule)
        std::abort();
    for (std::size_t i = 0; i < before->size(); ++i) {
        const YAML::Node was = (*before)[i];
        const YAML::Node is = (*after)[i + 1];
        if (was.Type() != is.Type() || (was.IsScalar() && was.Scalar() != is.Scalar()))
            std::abort();
    }
    return 0;
}
