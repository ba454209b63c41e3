// Feeds arbitrary bytes to the allocation path the client runs on a reply:
// decryption and the configuration model. Any input must end in a text and
// a model, or in the documented exceptions, never in a crash.

#include "helpers/config_encryptor.h"
#include "models/clash_config.h"

#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        (void)ConfigEncryptor::decrypt(QString::fromLatin1(bytes));
    } catch (const ConfigEncryptor::Error&) {
    }
    try {
        const ClashConfig config = ClashConfig::fromYamlText(QString::fromUtf8(bytes));
        for (const auto& node : config.validNodes())
            (void)node->toVpn().toJson().dump();
    } catch (const ClashConfig::TypeError&) {
    } catch (const ClashConfig::LimitError&) {
    } catch (const YAML::Exception&) {
    }
    return 0;
}
