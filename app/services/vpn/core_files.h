#pragma once

#include "core_config_builder.h"

#include "helpers/owner_only_file.h"

#include <QProcessEnvironment>
#include <QString>

#include <functional>

// The files a proxy core runs on, shared by the sidecar and the TUN service.
namespace CoreFiles {

// A fresh controller secret for every core: only this client can drive the
// cores it started.
QString newSecret();

// The configuration a core in `folder` runs (CoreConfigBuilder), with the
// data files that lie in `folder`. Rules left out are logged; a
// configuration that cannot be read throws, logged too.
CoreConfigBuilder::Result coreConfig(const QString& config, CoreConfigBuilder::Options options,
                                     const QString& folder,
                                     const std::function<void(const QString&)>& log);

// The environment a core starts with: this one without the CLASH_*
// variables, which would override its command line (its configuration,
// controller, secret) or make it run scripts.
QProcessEnvironment coreEnvironment();

// Writes `text` as UTF-8 in place of the file; the error, or empty. It holds
// a controller secret: readable by its writer only (and, for the service's
// copy, by SYSTEM and the administrators).
QString replace(const QString& path, const QString& text,
                OwnerOnlyFile::Readers readers = OwnerOnlyFile::Readers::Owner);

// Copies `name` from `programDir` into `folder` unless a file of its size is
// there. A failing copy (a file in use, say) is not fatal: the core has its
// own defaults.
void copyBundled(const QString& programDir, const QString& name, const QString& folder);

} // namespace CoreFiles
