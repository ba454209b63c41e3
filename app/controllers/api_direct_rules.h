#pragma once

#include <QString>
#include <QStringList>

// Routing rules that send the backend's own traffic past the proxy, put in
// front of a node configuration's rules before the core receives it.
class ApiDirectRules {
public:
    // "IP-CIDR,<ip>/32,DIRECT,no-resolve" for an IPv4 backend host,
    // "DOMAIN,<host>,DIRECT" otherwise; none without a usable host.
    static QStringList apiDirectRuleLines(const QString& backendUrl);
    // The configuration with those rules first under its top-level "rules:"
    // key, in the indentation of that list's first item (four blanks deeper
    // than the key when it has no value yet); the text as it was when there
    // is no such key, its value is not a block list, a line ends in a lone
    // "\r", or there is no rule.
    static QString injectApiDirectRules(const QString& yaml, const QString& backendUrl);
};
