#pragma once

#include "clash_proxy.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// What the client itself reads of a node configuration for the proxy core:
// the nodes, the `dns` section (to resolve node names the way the core
// will) and the name of the select group. The text itself goes to the core.
class ClashConfig {
public:
    // A document of the wrong shape (root not a map; proxies, dns, rules or
    // proxy-groups of the wrong kind).
    class TypeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // A document past the limits below: yaml-cpp shares the node of an anchor
    // with its aliases, so a few bytes can make a graph that refers to itself
    // or expands into millions of nodes.
    class LimitError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static constexpr auto defaultSelectGroup = "KORVA";
    static constexpr qsizetype maxTextBytes = 16 * 1024 * 1024;
    static constexpr int maxDepth = 64;
    // Nodes as a reader sees them, every alias expanded where it stands. A
    // 5,000-node configuration has about 145,000.
    static constexpr qint64 maxExpandedNodes = 600'000;

    std::vector<std::shared_ptr<ClashProxy>> proxies;
    nlohmann::ordered_json dns = nlohmann::ordered_json::object();
    QString selectGroup = QString::fromLatin1(defaultSelectGroup);

    // Throws TypeError or LimitError.
    static ClashConfig fromYaml(const YAML::Node& document);
    // Parses the text first; a YAML syntax error throws YAML::Exception.
    static ClashConfig fromYamlText(const QString& text);

    // The nodes that are not placeholders, in document order (shared).
    std::vector<std::shared_ptr<ClashProxy>> validNodes() const;

    // YAML as plain values: maps with text keys, lists, and scalars typed as
    // YAML 1.2 reads them (null, bool, integer, float, text). Throws
    // LimitError for a graph past the limits, before converting anything.
    static nlohmann::ordered_json _toPlainMap(const YAML::Node& node);

    // A value "as text": text stays text, numbers their decimal text,
    // booleans "true"/"false", maps and lists their JSON text; null and an
    // undefined node give none.
    static std::optional<QString> _textOf(const YAML::Node& node);
};

// Follows a walk over a YAML graph, every alias expanded where it stands, and
// throws ClashConfig::LimitError where that walk would never end (a node
// inside itself), nest past maxDepth or visit more than maxExpandedNodes.
class YamlGraphGuard {
public:
    // One more node visited.
    void count();
    // Into a map or list, and out of it again.
    void enter(const YAML::Node& node);
    void leave();
    // A node and everything under it.
    void walk(const YAML::Node& node);

private:
    std::vector<YAML::Node> _path; // the maps and lists entered
    qint64 _visited = 0;
};
