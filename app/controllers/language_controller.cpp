/*
 * Texts are looked up in the current table on every call, and one shared instance is registered
 * through Locator.
 */
#include "language_controller.h"

#include "helpers/app_translations.h"
#include "helpers/locator.h"

#include <memory>

QString LanguageController::translate(const QString& key) const
{
    return AppTranslations::current().value(key, key);
}

void LanguageController::registerOnce()
{
    if (!Locator::isRegistered<LanguageController>())
        Locator::put(std::make_unique<LanguageController>());
}
