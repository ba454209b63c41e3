#pragma once

#include "services/vpn/process_job.h"

#include <QStringList>

#include <stdexcept>

// Records "prepare", "tie <pid>" and "release"; `tieError` makes tie() throw
// with that message, as a failing job object would.
class RecordingProcessJob final : public ProcessJob {
public:
    void prepare(QProcess&) override { calls.append(QStringLiteral("prepare")); }
    std::optional<qint64> tie(qint64 pid) override
    {
        calls.append(QStringLiteral("tie %1").arg(pid));
        if (!tieError.isEmpty())
            throw std::runtime_error(tieError.toStdString());
        return handle;
    }
    void release() override { calls.append(QStringLiteral("release")); }

    QStringList calls;
    QString tieError;
    std::optional<qint64> handle = 4242; // what tie() reports
};
