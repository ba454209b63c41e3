#pragma once

#include "clash_proxy.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <memory>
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

    static constexpr auto defaultSelectGroup = "KORVA";

    std::vector<std::shared_ptr<ClashProxy>> proxies;
    nlohmann::ordered_json dns = nlohmann::ordered_json::object();
    QString selectGroup = QString::fromLatin1(defaultSelectGroup);

    // Throws TypeError.
    static ClashConfig fromYaml(const YAML::Node& document);
    // Parses the text first; a YAML syntax error throws YAML::Exception.
    static ClashConfig fromYamlText(const QString& text);

    // The nodes that are not placeholders, in document order (shared).
    std::vector<std::shared_ptr<ClashProxy>> validNodes() const;

    // YAML as plain values: maps with text keys, lists, and scalars typed as
    // YAML 1.2 reads them (null, bool, integer, float, text).
    static nlohmann::ordered_json _toPlainMap(const YAML::Node& node);
};
