#include "system_proxy_keeper.h"

#include "helpers/fire_and_forget.h"
#include "helpers/owner_only_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

// A record is a few hundred bytes; anything much larger is not one.
constexpr qint64 recordLimit = 64 * 1024;

} // namespace

SystemProxyKeeper::SystemProxyKeeper(std::unique_ptr<SystemProxy> proxy, QString recordFile,
                                     Log log, std::chrono::milliseconds shutdownLimit)
    : _proxy(std::move(proxy))
    , _recordFile(std::move(recordFile))
    , _log(std::move(log))
    , _shutdownLimit(shutdownLimit)
{}

SystemProxyKeeper::~SystemProxyKeeper()
{
    disableNow(_shutdownLimit);
    // A change still under way fails inside this, while this object is whole.
    _proxy.reset();
}

QString SystemProxyKeeper::mechanism() const
{
    return QLatin1String(_proxy->name());
}

void SystemProxyKeeper::enable()
{
    ask(Change::Enable);
}

void SystemProxyKeeper::reassert()
{
    if (_waiting.empty())
        ask(Change::Reassert);
}

void SystemProxyKeeper::disable()
{
    ask(Change::Disable);
}

void SystemProxyKeeper::restoreLeftover()
{
    if (QFileInfo::exists(_recordFile))
        ask(Change::Restore);
}

void SystemProxyKeeper::ask(Change change)
{
    if (_closing)
        return;
    _waiting.clear();
    _waiting.push_back(change);
    if (!_draining)
        fireAndForget(drain(), "switching the system proxy");
}

QCoro::Task<> SystemProxyKeeper::drain()
{
    QPointer<SystemProxyKeeper> self(this);
    _draining = true;
    while (!_waiting.empty()) {
        const Change change = _waiting.front();
        _waiting.pop_front();
        co_await apply(change);
        if (!self)
            co_return;
        if (_closing)
            break;
    }
    _draining = false;
}

QCoro::Task<> SystemProxyKeeper::apply(Change change)
{
    QPointer<SystemProxyKeeper> self(this);
    const bool enabling = change == Change::Enable || change == Change::Reassert;
    try {
        if (enabling) {
            if (!heldRecord()) {
                const ProxySettings current = co_await _proxy->read();
                if (!self || _closing)
                    co_return;
                // Empty: nothing here to switch, so nothing to put back.
                if (!current.empty()) {
                    Record record;
                    if (!_proxy->pointsAtUs(current))
                        record.previous = current;
                    _record = record;
                    saveRecord(record);
                }
            }
            co_await _proxy->enable();
            if (!self || _closing)
                co_return;
            if (change == Change::Enable)
                _log(QStringLiteral("system proxy enabled (%1)").arg(mechanism()));
        } else {
            // Without a record (an unreadable one, say) our own proxy is
            // still switched off.
            const std::optional<Record> record = heldRecord();
            // (A named value: GCC 12 frees a conditional's temporary early
            // inside co_await.)
            std::optional<ProxySettings> previous;
            if (record)
                previous = record->previous;
            co_await _proxy->disable(std::move(previous));
            if (!self || _closing)
                co_return;
            _record.reset();
            removeRecord();
            _log((change == Change::Restore
                      ? QStringLiteral("system proxy restored after an unclean exit (%1)")
                      : QStringLiteral("system proxy disabled (%1)"))
                     .arg(mechanism()));
        }
    } catch (const std::exception& e) {
        if (!self || _closing)
            co_return;
        // The record stays: the next disable, or the next start, tries again.
        _log((enabling ? QStringLiteral("enableSystemProxy error: ")
                       : QStringLiteral("disableSystemProxy error: ")) +
             QString::fromUtf8(e.what()));
    }
}

void SystemProxyKeeper::disableNow(std::chrono::milliseconds limit)
{
    if (_closing)
        return;
    _closing = true;
    _waiting.clear();
    // Without a record nothing of ours has been switched: a record is
    // written before the first change.
    const std::optional<Record> record = heldRecord();
    if (!record)
        return;
    try {
        _proxy->disableNow(record->previous, limit);
        _record.reset();
        removeRecord();
        _log(QStringLiteral("system proxy disabled (%1)").arg(mechanism()));
    } catch (const std::exception& e) {
        _log(QStringLiteral("disableSystemProxy error: ") + QString::fromUtf8(e.what()));
    }
}

std::optional<SystemProxyKeeper::Record> SystemProxyKeeper::heldRecord()
{
    if (!_record)
        _record = loadRecord();
    return _record;
}

std::optional<SystemProxyKeeper::Record> SystemProxyKeeper::loadRecord()
{
    QFile file(_recordFile);
    if (!file.exists())
        return std::nullopt;
    QString problem;
    Record record;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else if (file.size() > recordLimit) {
        problem = QStringLiteral("too large");
    } else {
        const nlohmann::json json = nlohmann::json::parse(file.readAll().toStdString(), nullptr,
                                                          /*allow_exceptions=*/false);
        const auto previous = json.is_object() ? json.find("previous") : json.end();
        if (!json.is_object() ||
            json.value("mechanism", nlohmann::json()) != mechanism().toStdString())
            problem = QStringLiteral("not a record of %1").arg(mechanism());
        else if (previous == json.end() || !(previous->is_null() || previous->is_object()))
            problem = QStringLiteral("no previous settings");
        else if (previous->is_object()) {
            record.previous.emplace();
            for (const auto& [name, value] : previous->items()) {
                if (!value.is_string()) {
                    problem =
                        QStringLiteral("setting %1 is not text").arg(QString::fromStdString(name));
                    break;
                }
                (*record.previous)[name] = value.get<std::string>();
            }
        }
    }
    file.close();
    if (problem.isEmpty())
        return record;
    // Kept for whoever looks into it; switching off falls back to direct
    // access while the settings point at this client.
    const QString bad = _recordFile + QStringLiteral(".bad");
    QFile::remove(bad);
    QFile::rename(_recordFile, bad);
    _log(QStringLiteral("system proxy record unreadable (%1), kept as %2")
             .arg(problem, QDir::toNativeSeparators(bad)));
    return std::nullopt;
}

void SystemProxyKeeper::saveRecord(const Record& record)
{
    nlohmann::ordered_json json;
    json["mechanism"] = mechanism().toStdString();
    json["previous"] = nullptr;
    if (record.previous)
        for (const auto& [name, value] : *record.previous)
            json["previous"][name] = value;

    QDir().mkpath(QFileInfo(_recordFile).absolutePath());
    // Replaced whole, and the user's alone: it may hold their own proxy address.
    const std::string bytes = json.dump(2) + "\n";
    std::string error;
    // Not fatal: this run still puts the settings back when it switches off;
    // only a crash before then would leave them.
    if (!OwnerOnlyFile::replace(std::filesystem::path(_recordFile.toStdU16String()), bytes, error))
        _log(QStringLiteral("cannot write %1: %2")
                 .arg(QDir::toNativeSeparators(_recordFile), QString::fromStdString(error)));
}

void SystemProxyKeeper::removeRecord()
{
    QFile::remove(_recordFile);
}
