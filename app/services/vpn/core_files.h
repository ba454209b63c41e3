#pragma once

#include "helpers/owner_only_file.h"

#include <QString>

// The files a proxy core runs on, shared by the sidecar and the TUN service.
namespace CoreFiles {

// A fresh controller secret for every core: only this client can drive the
// cores it started.
QString newSecret();

// `config` with `secret` as its controller secret: a key of its own is
// replaced (with its indented continuation lines), since the core refuses a
// second one.
QString withControllerSecret(const QString& config, const QString& secret);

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
