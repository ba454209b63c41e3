/*
 * Builds the header list first, then sets each entry with setRawHeader, which overwrites a header
 * of the same name already on the request.
 */
#include "backend_headers.h"

#include "helpers/pref.h"

#include <QNetworkRequest>

BackendHeaders::List BackendHeaders::build(bool withToken)
{
    List headers{{"Content-Type", "application/json"}};
    if (withToken)
        headers.append({"Authorization", "Bearer " + Pref::token().toUtf8()});
    return headers;
}

void BackendHeaders::apply(QNetworkRequest& request, bool withToken)
{
    for (const auto& [name, value] : build(withToken))
        request.setRawHeader(name, value);
}
