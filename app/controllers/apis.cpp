/*
 * Announces a node list to listeners, vpnListChanged first, then changed, storing nothing.
 */
#include "apis.h"

APIs::APIs(QObject* parent)
    : QObject(parent)
{}

void APIs::syncVpnListFromClash(const std::vector<std::shared_ptr<ClashProxy>>& nodes)
{
    emit vpnListChanged(nodes);
    emit changed();
}
